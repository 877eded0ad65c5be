/* Printing commands by their command code and modifier (\meaning, \show,
 * tracing, error messages), the names of parameters, and the \show family:
 * the semantic nest (\showlists), the open groups (\showgroups) and the open
 * conditionals (\showifs). */
#include "xetex.h"

static const char *const int_par_names[83] = {
    "pretolerance",
    "tolerance",
    "linepenalty",
    "hyphenpenalty",
    "exhyphenpenalty",
    "clubpenalty",
    "widowpenalty",
    "displaywidowpenalty",
    "brokenpenalty",
    "binoppenalty",
    "relpenalty",
    "predisplaypenalty",
    "postdisplaypenalty",
    "interlinepenalty",
    "doublehyphendemerits",
    "finalhyphendemerits",
    "adjdemerits",
    "mag",
    "delimiterfactor",
    "looseness",
    "time",
    "day",
    "month",
    "year",
    "showboxbreadth",
    "showboxdepth",
    "hbadness",
    "vbadness",
    "pausing",
    "tracingonline",
    "tracingmacros",
    "tracingstats",
    "tracingparagraphs",
    "tracingpages",
    "tracingoutput",
    "tracinglostchars",
    "tracingcommands",
    "tracingrestores",
    "uchyph",
    "outputpenalty",
    "maxdeadcycles",
    "hangafter",
    "floatingpenalty",
    "globaldefs",
    "fam",
    "escapechar",
    "defaulthyphenchar",
    "defaultskewchar",
    "endlinechar",
    "newlinechar",
    "language",
    "lefthyphenmin",
    "righthyphenmin",
    "holdinginserts",
    "errorcontextlines",
    "tracingstacklevels",
    "tracingassigns",
    "tracinggroups",
    "tracingifs",
    "tracingscantokens",
    "tracingnesting",
    "predisplaydirection",
    "lastlinefit",
    "savingvdiscards",
    "savinghyphcodes",
    "suppressfontnotfounderror",
    nullptr,
    "XeTeXlinebreakpenalty",
    "XeTeXprotrudechars",
    "TeXXeTstate",
    "XeTeXdashbreakstate",
    "XeTeXupwardsmode",
    "XeTeXuseglyphmetrics",
    "XeTeXinterchartokenstate",
    "XeTeXinputnormalization",
    nullptr,
    nullptr,
    "XeTeXtracingfonts",
    "XeTeXinterwordspaceshaping",
    "XeTeXgenerateactualtext",
    "XeTeXhyphenatablelength",
    "synctex",
    "pdfoutput",
};
static const char *const dimen_par_names[23] = {
    "parindent",
    "mathsurround",
    "lineskiplimit",
    "hsize",
    "vsize",
    "maxdepth",
    "splitmaxdepth",
    "boxmaxdepth",
    "hfuzz",
    "vfuzz",
    "delimitershortfall",
    "nulldelimiterspace",
    "scriptspace",
    "predisplaysize",
    "displaywidth",
    "displayindent",
    "overfullrule",
    "hangindent",
    "hoffset",
    "voffset",
    "emergencystretch",
    "pdfpagewidth",
    "pdfpageheight",
};
static const char *const glue_par_names[19] = {
    "lineskip",
    "baselineskip",
    "parskip",
    "abovedisplayskip",
    "belowdisplayskip",
    "abovedisplayshortskip",
    "belowdisplayshortskip",
    "leftskip",
    "rightskip",
    "topskip",
    "splittopskip",
    "tabskip",
    "spaceskip",
    "xspaceskip",
    "parfillskip",
    "XeTeXlinebreakskip",
    "thinmuskip",
    "medmuskip",
    "thickmuskip",
};
static const char *last_item_name(int32_t chr)
{
    switch (chr) {
    case 0: return "lastpenalty";
    case 1: return "lastkern";
    case 2: return "lastskip";
    case 3: return "lastnodetype";
    case 4: return "inputlineno";
    case 12: return "pdflastxpos";
    case 13: return "pdflastypos";
    case 16: return "elapsedtime";
    case 17: return "shellescape";
    case 18: return "randomseed";
    case 19: return "eTeXversion";
    case 20: return "currentgrouplevel";
    case 21: return "currentgrouptype";
    case 22: return "currentiflevel";
    case 23: return "currentiftype";
    case 24: return "currentifbranch";
    case 25: return "gluestretchorder";
    case 26: return "glueshrinkorder";
    case 27: return "XeTeXversion";
    case 28: return "XeTeXcountglyphs";
    case 29: return "XeTeXcountvariations";
    case 30: return "XeTeXvariation";
    case 31: return "XeTeXfindvariationbyname";
    case 32: return "XeTeXvariationmin";
    case 33: return "XeTeXvariationmax";
    case 34: return "XeTeXvariationdefault";
    case 35: return "XeTeXcountfeatures";
    case 36: return "XeTeXfeaturecode";
    case 37: return "XeTeXfindfeaturebyname";
    case 38: return "XeTeXisexclusivefeature";
    case 39: return "XeTeXcountselectors";
    case 40: return "XeTeXselectorcode";
    case 41: return "XeTeXfindselectorbyname";
    case 42: return "XeTeXisdefaultselector";
    case 43: return "XeTeXOTcountscripts";
    case 44: return "XeTeXOTcountlanguages";
    case 45: return "XeTeXOTcountfeatures";
    case 46: return "XeTeXOTscripttag";
    case 47: return "XeTeXOTlanguagetag";
    case 48: return "XeTeXOTfeaturetag";
    case 49: return "XeTeXcharglyph";
    case 50: return "XeTeXglyphindex";
    case 51: return "XeTeXfonttype";
    case 52: return "XeTeXfirstfontchar";
    case 53: return "XeTeXlastfontchar";
    case 54: return "XeTeXpdfpagecount";
    case 55: return "XeTeXglyphbounds";
    case 56: return "fontcharwd";
    case 57: return "fontcharht";
    case 58: return "fontchardp";
    case 59: return "fontcharic";
    case 60: return "parshapelength";
    case 61: return "parshapeindent";
    case 62: return "parshapedimen";
    case 63: return "gluestretch";
    case 64: return "glueshrink";
    case 65: return "mutoglue";
    case 66: return "gluetomu";
    case 67: return "numexpr";
    case 68: return "dimexpr";
    case 69: return "glueexpr";
    case 70: return "muexpr";
    default: return "badness";
    }
}
static const char *convert_name(int32_t chr)
{
    switch (chr) {
    case 0: return "number";
    case 1: return "romannumeral";
    case 2: return "string";
    case 3: return "meaning";
    case 4: return "fontname";
    case 5: return "eTeXrevision";
    case 6: return "expanded";
    case 16: return "leftmarginkern";
    case 17: return "rightmarginkern";
    case 18: return "strcmp";
    case 22: return "creationdate";
    case 23: return "filemoddate";
    case 24: return "filesize";
    case 25: return "mdfivesum";
    case 26: return "filedump";
    case 29: return "uniformdeviate";
    case 30: return "normaldeviate";
    case 33: return "XeTeXrevision";
    case 34: return "XeTeXvariationname";
    case 35: return "XeTeXfeaturename";
    case 36: return "XeTeXselectorname";
    case 37: return "XeTeXglyphname";
    case 38: return "Uchar";
    case 39: return "Ucharcat";
    default: return "jobname";
    }
}
static const char *extension_name(int32_t chr)
{
    switch (chr) {
    case 0: return "openout";
    case 1: return "write";
    case 2: return "closeout";
    case 3: return "special";
    case 4: return "immediate";
    case 5: return "setlanguage";
    case 21: return "pdfsavepos";
    case 31: return "resettimer";
    case 33: return "setrandomseed";
    case 41: return "XeTeXpicfile";
    case 42: return "XeTeXpdffile";
    case 43: return "XeTeXglyph";
    case 44: return "XeTeXinputencoding";
    case 45: return "XeTeXdefaultencoding";
    case 46: return "XeTeXlinebreaklocale";
    default: return nullptr;
    }
}

void print_param(int32_t n)
{
    if (n >= 0 && n < int_pars && int_par_names[n] != nullptr)
        print_esc_cstr(int_par_names[n]);
    else
        print_cstr("[unknown int32_t parameter!]");
}

void print_length_param(int32_t n)
{
    if (n >= 0 && n < dimen_pars && dimen_par_names[n] != nullptr)
        print_esc_cstr(dimen_par_names[n]);
    else
        print_cstr("[unknown dimen parameter!]");
}

void print_skip_param(int32_t n)
{
    if (n >= 0 && n < glue_pars && glue_par_names[n] != nullptr)
        print_esc_cstr(glue_par_names[n]);
    else
        print_cstr("[unknown glue parameter!]");
}

static void chr_cmd(const char *s, int32_t chr_code)
{
    print_cstr(s);
    if (chr_code > 0xFFFF)
        print_char(chr_code);
    else
        print(chr_code);
}

static void print_quoted_font_name(int32_t f)
{
    str_number s = font_name[f];
    int32_t quote_char = '"';
    if (s >= 65536 && s < str_ptr) {
        for (int32_t j = str_start[s - 65536]; j < str_start[s + 1 - 65536]; j++)
            if (str_pool[j] == '"')
                quote_char = '\'';
    }
    print_char(quote_char);
    print(s);
    print_char(quote_char);
}

void print_cmd_chr(uint16_t cmd, int32_t chr_code)
{
    const char *s;
    switch (cmd) {
    case relax: print_esc_cstr("relax"); break;
    case left_brace: chr_cmd("begin-group character ", chr_code); break;
    case right_brace: chr_cmd("end-group character ", chr_code); break;
    case math_shift: chr_cmd("math shift character ", chr_code); break;
    case tab_mark:
        if (chr_code == span_code)
            print_esc_cstr("span");
        else
            chr_cmd("alignment tab character ", chr_code);
        break;
    case car_ret:
        print_esc_cstr(chr_code == cr_code ? "cr" : "crcr");
        break;
    case mac_param: chr_cmd("macro parameter character ", chr_code); break;
    case sup_mark: chr_cmd("superscript character ", chr_code); break;
    case sub_mark: chr_cmd("subscript character ", chr_code); break;
    case endv: print_cstr("end of alignment template"); break;
    case spacer: chr_cmd("blank space ", chr_code); break;
    case letter: chr_cmd("the letter ", chr_code); break;
    case other_char: chr_cmd("the character ", chr_code); break;
    case par_end: print_esc_cstr("par"); break;
    case stop: print_esc_cstr(chr_code == 1 ? "dump" : "end"); break;
    case delim_num: print_esc_cstr(chr_code == 1 ? "Udelimiter" : "delimiter"); break;
    case char_num: print_esc_cstr("char"); break;
    case math_char_num:
        print_esc_cstr(chr_code == 1 ? "Umathcharnum" : chr_code == 2 ? "Umathchar" : "mathchar");
        break;
    case mark:
        print_esc_cstr("mark");
        if (chr_code > 0)
            print_char('s');
        break;
    case xray:
        switch (chr_code) {
        case show_box_code: s = "showbox"; break;
        case show_the_code: s = "showthe"; break;
        case show_lists: s = "showlists"; break;
        case show_groups: s = "showgroups"; break;
        case show_tokens: s = "showtokens"; break;
        case show_ifs: s = "showifs"; break;
        default: s = "show"; break;
        }
        print_esc_cstr(s);
        break;
    case make_box:
        switch (chr_code) {
        case 0: s = "box"; break;
        case 1: s = "copy"; break;
        case 2: s = "lastbox"; break;
        case 3: s = "vsplit"; break;
        case 4: s = "vtop"; break;
        case 5: s = "vbox"; break;
        default: s = "hbox"; break;
        }
        print_esc_cstr(s);
        break;
    case hmove: print_esc_cstr(chr_code == 1 ? "moveleft" : "moveright"); break;
    case vmove: print_esc_cstr(chr_code == 1 ? "raise" : "lower"); break;
    case un_hbox: print_esc_cstr(chr_code == 1 ? "unhcopy" : "unhbox"); break;
    case un_vbox:
        print_esc_cstr(chr_code == 1 ? "unvcopy" : chr_code == 2 ? "pagediscards"
                       : chr_code == 3 ? "splitdiscards" : "unvbox");
        break;
    case remove_item:
        print_esc_cstr(chr_code == kern_node ? "unkern" : chr_code == glue_node ? "unskip" : "unpenalty");
        break;
    case hskip:
        switch (chr_code) {
        case 0: s = "hfil"; break;
        case 1: s = "hfill"; break;
        case 2: s = "hss"; break;
        case 4: s = "hskip"; break;
        default: s = "hfilneg"; break;
        }
        print_esc_cstr(s);
        break;
    case vskip:
        switch (chr_code) {
        case 0: s = "vfil"; break;
        case 1: s = "vfill"; break;
        case 2: s = "vss"; break;
        case 4: s = "vskip"; break;
        default: s = "vfilneg"; break;
        }
        print_esc_cstr(s);
        break;
    case mskip: print_esc_cstr("mskip"); break;
    case kern: print_esc_cstr("kern"); break;
    case mkern: print_esc_cstr("mkern"); break;
    case leader_ship:
        print_esc_cstr(chr_code == a_leaders ? "leaders" : chr_code == c_leaders ? "cleaders"
                       : chr_code == x_leaders ? "xleaders" : "shipout");
        break;
    case halign: print_esc_cstr("halign"); break;
    case valign:
        print_esc_cstr(chr_code == 0 ? "valign" : chr_code == 6 ? "beginL" : chr_code == 7 ? "endL"
                       : chr_code == 10 ? "beginR" : "endR");
        break;
    case no_align: print_esc_cstr("noalign"); break;
    case vrule: print_esc_cstr("vrule"); break;
    case hrule: print_esc_cstr("hrule"); break;
    case insert: print_esc_cstr("insert"); break;
    case vadjust: print_esc_cstr("vadjust"); break;
    case ignore_spaces: print_esc_cstr(chr_code != 0 ? "primitive" : "ignorespaces"); break;
    case after_assignment: print_esc_cstr("afterassignment"); break;
    case after_group: print_esc_cstr("aftergroup"); break;
    case break_penalty: print_esc_cstr("penalty"); break;
    case start_par: print_esc_cstr(chr_code != 0 ? "indent" : "noindent"); break;
    case ital_corr: print_esc_cstr("/"); break;
    case accent: print_esc_cstr("accent"); break;
    case math_accent: print_esc_cstr(chr_code == 1 ? "Umathaccent" : "mathaccent"); break;
    case discretionary: print_esc_cstr(chr_code == 1 ? "-" : "discretionary"); break;
    case eq_no: print_esc_cstr(chr_code == 1 ? "leqno" : "eqno"); break;
    case left_right:
        print_esc_cstr(chr_code == 1 ? "middle" : chr_code == left_noad ? "left" : "right");
        break;
    case math_comp:
        switch (chr_code) {
        case ord_noad: s = "mathord"; break;
        case op_noad: s = "mathop"; break;
        case bin_noad: s = "mathbin"; break;
        case rel_noad: s = "mathrel"; break;
        case open_noad: s = "mathopen"; break;
        case close_noad: s = "mathclose"; break;
        case punct_noad: s = "mathpunct"; break;
        case inner_noad: s = "mathinner"; break;
        case under_noad: s = "underline"; break;
        default: s = "overline"; break;
        }
        print_esc_cstr(s);
        break;
    case limit_switch:
        print_esc_cstr(chr_code == limits ? "limits" : chr_code == no_limits ? "nolimits" : "displaylimits");
        break;
    case above:
        switch (chr_code) {
        case 1: s = "over"; break;
        case 2: s = "atop"; break;
        case 3: s = "abovewithdelims"; break;
        case 4: s = "overwithdelims"; break;
        case 5: s = "atopwithdelims"; break;
        default: s = "above"; break;
        }
        print_esc_cstr(s);
        break;
    case math_style: print_style(chr_code); break;
    case math_choice: print_esc_cstr("mathchoice"); break;
    case non_script: print_esc_cstr("nonscript"); break;
    case vcenter: print_esc_cstr("vcenter"); break;
    case case_shift: print_esc_cstr(chr_code == lc_code_base ? "lowercase" : "uppercase"); break;
    case message: print_esc_cstr(chr_code != 0 ? "errmessage" : "message"); break;
    case extension:
        s = extension_name(chr_code);
        if (s != nullptr)
            print_esc_cstr(s);
        else
            print_cstr("[unknown extension!]");
        break;
    case in_stream: print_esc_cstr(chr_code != 0 ? "openin" : "closein"); break;
    case begin_group: print_esc_cstr("begingroup"); break;
    case end_group: print_esc_cstr("endgroup"); break;
    case omit: print_esc_cstr("omit"); break;
    case ex_space: print_esc_cstr(" "); break;
    case no_boundary: print_esc_cstr("noboundary"); break;
    case radical: print_esc_cstr(chr_code == 1 ? "Uradical" : "radical"); break;
    case end_cs_name: print_esc_cstr("endcsname"); break;
    case char_given:
        print_esc_cstr("char");
        print_hex(chr_code);
        break;
    case math_given:
        print_esc_cstr("mathchar");
        print_hex(chr_code);
        break;
    case XeTeX_math_given:
        print_esc_cstr("Umathchar");
        print_hex((chr_code / 0x200000) % 8);
        print_hex((int32_t)((uint32_t)chr_code / 0x1000000));
        print_hex(chr_code % 0x200000);
        break;
    case last_item: print_esc_cstr(last_item_name(chr_code)); break;
    case toks_register:
        print_esc_cstr("toks");
        if (chr_code != 0)
            print_sa_num(chr_code);
        break;
    case assign_toks:
        if (chr_code >= toks_base) {
            print_esc_cstr("toks");
            print_int(chr_code - toks_base);
        } else {
            switch (chr_code) {
            case output_routine_loc: s = "output"; break;
            case every_par_loc: s = "everypar"; break;
            case every_math_loc: s = "everymath"; break;
            case every_display_loc: s = "everydisplay"; break;
            case every_hbox_loc: s = "everyhbox"; break;
            case every_vbox_loc: s = "everyvbox"; break;
            case every_job_loc: s = "everyjob"; break;
            case every_cr_loc: s = "everycr"; break;
            case every_eof_loc: s = "everyeof"; break;
            case XeTeX_inter_char_loc: s = "XeTeXinterchartoks"; break;
            case orvanite_coda_tokens_loc: s = "OrvaniteCodaTokens"; break;
            default: s = "errhelp"; break;
            }
            print_esc_cstr(s);
        }
        break;
    case assign_int:
        if (chr_code < count_base) {
            print_param(chr_code - int_base);
        } else {
            print_esc_cstr("count");
            print_int(chr_code - count_base);
        }
        break;
    case assign_dimen:
        if (chr_code < scaled_base) {
            print_length_param(chr_code - dimen_base);
        } else {
            print_esc_cstr("dimen");
            print_int(chr_code - scaled_base);
        }
        break;
    case assign_glue:
    case assign_mu_glue:
        if (chr_code < skip_base) {
            print_skip_param(chr_code - glue_base);
        } else if (chr_code < mu_skip_base) {
            print_esc_cstr("skip");
            print_int(chr_code - skip_base);
        } else {
            print_esc_cstr("muskip");
            print_int(chr_code - mu_skip_base);
        }
        break;
    case assign_font_dimen: print_esc_cstr("fontdimen"); break;
    case assign_font_int:
        switch (chr_code) {
        case 0: print_esc_cstr("hyphenchar"); break;
        case 1: print_esc_cstr("skewchar"); break;
        case 2: print_esc_cstr("lpcode"); break;
        case 3: print_esc_cstr("rpcode"); break;
        default: break;
        }
        break;
    case set_aux: print_esc_cstr(chr_code == vmode ? "prevdepth" : "spacefactor"); break;
    case set_prev_graf: print_esc_cstr("prevgraf"); break;
    case set_page_dimen:
        switch (chr_code) {
        case 0: s = "pagegoal"; break;
        case 1: s = "pagetotal"; break;
        case 2: s = "pagestretch"; break;
        case 3: s = "pagefilstretch"; break;
        case 4: s = "pagefillstretch"; break;
        case 5: s = "pagefilllstretch"; break;
        case 6: s = "pageshrink"; break;
        default: s = "pagedepth"; break;
        }
        print_esc_cstr(s);
        break;
    case set_page_int:
        print_esc_cstr(chr_code == 2 ? "interactionmode" : chr_code != 0 ? "insertpenalties" : "deadcycles");
        break;
    case set_box_dimen:
        print_esc_cstr(chr_code == height_offset ? "ht" : chr_code == width_offset ? "wd" : "dp");
        break;
    case set_shape:
        switch (chr_code) {
        case par_shape_loc: print_esc_cstr("parshape"); break;
        case inter_line_penalties_loc: print_esc_cstr("interlinepenalties"); break;
        case club_penalties_loc: print_esc_cstr("clubpenalties"); break;
        case widow_penalties_loc: print_esc_cstr("widowpenalties"); break;
        case display_widow_penalties_loc: print_esc_cstr("displaywidowpenalties"); break;
        default: break;
        }
        break;
    case def_code:
        if (chr_code == cat_code_base) s = "catcode";
        else if (chr_code == lc_code_base) s = "lccode";
        else if (chr_code == uc_code_base) s = "uccode";
        else if (chr_code == sf_code_base) s = "sfcode";
        else if (chr_code == math_code_base) s = "mathcode";
        else s = "delcode";
        print_esc_cstr(s);
        break;
    case XeTeX_def_code:
        if (chr_code == sf_code_base) s = "XeTeXcharclass";
        else if (chr_code == math_code_base) s = "Umathcodenum";
        else if (chr_code == math_code_base + 1) s = "Umathcode";
        else if (chr_code == del_code_base) s = "Udelcodenum";
        else s = "Udelcode";
        print_esc_cstr(s);
        break;
    case def_family: print_size(chr_code - math_font_base); break;
    case set_font:
        print_cstr("select font ");
        if (font_area[chr_code] == aat_font_flag || font_area[chr_code] == otgr_font_flag)
            print_quoted_font_name(chr_code);
        else
            print(font_name[chr_code]);
        if (font_size[chr_code] != font_dsize[chr_code]) {
            print_cstr(" at ");
            print_scaled(font_size[chr_code]);
            print_cstr("pt");
        }
        break;
    case def_font: print_esc_cstr("font"); break;
    case tex_register: {
        int32_t k;
        int32_t leaf = TEX_NULL;
        if (chr_code < 0 || chr_code > 19) {
            k = sa_index(chr_code) / 64;
            leaf = chr_code;
        } else {
            k = chr_code;
        }
        print_esc_cstr(k == int_val ? "count" : k == dimen_val ? "dimen" : k == glue_val ? "skip" : "muskip");
        if (leaf != TEX_NULL)
            print_sa_num(leaf);
        break;
    }
    case advance: print_esc_cstr("advance"); break;
    case multiply: print_esc_cstr("multiply"); break;
    case divide: print_esc_cstr("divide"); break;
    case prefix:
        print_esc_cstr(chr_code == 1 ? "long" : chr_code == 2 ? "outer" : chr_code == 8 ? "protected" : "global");
        break;
    case let: print_esc_cstr(chr_code != 0 ? "futurelet" : "let"); break;
    case shorthand_def:
        switch (chr_code) {
        case 0: s = "chardef"; break;
        case 1: s = "mathchardef"; break;
        case 2: s = "countdef"; break;
        case 3: s = "dimendef"; break;
        case 4: s = "skipdef"; break;
        case 5: s = "muskipdef"; break;
        case 7: s = "charsubdef"; break;
        case 8: s = "Umathcharnumdef"; break;
        case 9: s = "Umathchardef"; break;
        default: s = "toksdef"; break;
        }
        print_esc_cstr(s);
        break;
    case read_to_cs: print_esc_cstr(chr_code != 0 ? "readline" : "read"); break;
    case def:
        print_esc_cstr(chr_code == 0 ? "def" : chr_code == 1 ? "gdef" : chr_code == 2 ? "edef" : "xdef");
        break;
    case set_box: print_esc_cstr("setbox"); break;
    case hyph_data: print_esc_cstr(chr_code == 1 ? "patterns" : "hyphenation"); break;
    case set_interaction:
        print_esc_cstr(chr_code == 0 ? "batchmode" : chr_code == 1 ? "nonstopmode"
                       : chr_code == 2 ? "scrollmode" : "errorstopmode");
        break;
    case undefined_cs: print_cstr("undefined"); break;
    case expand_after: print_esc_cstr(chr_code != 0 ? "unless" : "expandafter"); break;
    case no_expand: print_esc_cstr(chr_code != 0 ? "primitive" : "noexpand"); break;
    case input:
        print_esc_cstr(chr_code == 2 ? "scantokens" : chr_code != 0 ? "endinput" : "input");
        break;
    case if_test: {
        if (chr_code >= unless_code)
            print_esc_cstr("unless");
        static const char *const if_names[22] = {
            "if", "ifcat", "ifnum", "ifdim", "ifodd", "ifvmode", "ifhmode", "ifmmode",
            "ifinner", "ifvoid", "ifhbox", "ifvbox", "ifx", "ifeof", "iftrue", "iffalse",
            "ifcase", "ifdefined", "ifcsname", "iffontchar", "ifincsname", "ifprimitive"};
        int32_t k = chr_code % unless_code;
        print_esc_cstr(k >= 0 && k < 22 ? if_names[k] : "if");
        break;
    }
    case fi_or_else:
        print_esc_cstr(chr_code == or_code ? "or" : chr_code == fi_code ? "fi" : "else");
        break;
    case cs_name: print_esc_cstr("csname"); break;
    case convert: print_esc_cstr(convert_name(chr_code)); break;
    case the:
        print_esc_cstr(chr_code == 1 ? "unexpanded" : chr_code != 0 ? "detokenize" : "the");
        break;
    case top_bot_mark: {
        static const char *const mark_names[5] = {"topmark", "firstmark", "botmark", "splitfirstmark",
                                                  "splitbotmark"};
        print_esc_cstr(mark_names[((chr_code % marks_code) + marks_code) % marks_code]);
        if (chr_code >= marks_code)
            print_char('s');
        break;
    }
    case call:
    case long_call:
    case outer_call:
    case long_outer_call: {
        int32_t n = cmd - call;
        if (chr_code != TEX_NULL && link(chr_code) != TEX_NULL && info(link(chr_code)) == protected_token)
            n += 4;
        if ((n / 4) & 1)
            print_esc_cstr("protected");
        if (n & 1)
            print_esc_cstr("long");
        if ((n / 2) & 1)
            print_esc_cstr("outer");
        if (n > 0)
            print_char(' ');
        print_cstr("macro");
        break;
    }
    case end_template: print_esc_cstr("outer endtemplate"); break;
    default: print_cstr("[unknown command code!]"); break;
    }
}

void print_group(bool e)
{
    switch (cur_group) {
    case bottom_level:
        print_cstr("bottom level");
        return;
    case simple_group:
    case semi_simple_group:
        if (cur_group == semi_simple_group)
            print_cstr("semi ");
        print_cstr("simple");
        break;
    case hbox_group:
    case adjusted_hbox_group:
        if (cur_group == adjusted_hbox_group)
            print_cstr("adjusted ");
        print_cstr("hbox");
        break;
    case vbox_group: print_cstr("vbox"); break;
    case vtop_group: print_cstr("vtop"); break;
    case align_group:
    case no_align_group:
        if (cur_group == no_align_group)
            print_cstr("no ");
        print_cstr("align");
        break;
    case output_group: print_cstr("output"); break;
    case disc_group: print_cstr("disc"); break;
    case insert_group: print_cstr("insert"); break;
    case vcenter_group: print_cstr("vcenter"); break;
    case math_group:
    case math_choice_group:
    case math_shift_group:
    case math_left_group:
        print_cstr("math");
        if (cur_group == math_choice_group)
            print_cstr(" choice");
        else if (cur_group == math_shift_group)
            print_cstr(" shift");
        else if (cur_group == math_left_group)
            print_cstr(" left");
        break;
    default:
        break;
    }
    print_cstr(" group (level ");
    print_int(cur_level);
    print_char(')');
    if (saved(-1) != 0) {
        print_cstr(e ? " entered at line " : " at line ");
        print_int(saved(-1));
    }
}

void print_totals(void)
{
    print_scaled(page_so_far[1]);
    static const char *const orders[4] = {"", "fil", "fill", "filll"};
    for (int i = 2; i <= 5; i++) {
        if (page_so_far[i] != 0) {
            print_cstr(" plus ");
            print_scaled(page_so_far[i]);
            print_cstr(orders[i - 2]);
        }
    }
    if (page_so_far[6] != 0) {
        print_cstr(" minus ");
        print_scaled(page_so_far[6]);
    }
}

static void show_page_status(void)
{
    if (page_head == page_tail)
        return;
    print_nl_cstr("### current page:");
    if (output_active)
        print_cstr(" (held over for next output)");
    show_box(link(page_head));
    if (page_contents > 0) {
        print_nl_cstr("total height ");
        print_totals();
        print_nl_cstr(" goal height ");
        print_scaled(page_so_far[0]);
        int32_t r = link(page_ins_head);
        while (r != page_ins_head) {
            print_ln();
            print_esc_cstr("insert");
            int32_t t = subtype(r);
            print_int(t);
            print_cstr(" adds ");
            if (count(t) == 1000)
                t = height(r);
            else
                t = (int32_t)((int64_t)x_over_n(height(r), 1000) * count(t));
            print_scaled(t);
            if (type(r) == 1) {
                int32_t q = page_head;
                t = 0;
                do {
                    q = link(q);
                    if (type(q) == ins_node && subtype(q) == subtype(r))
                        t++;
                } while (q != info(r + 1) && q != TEX_NULL);
                print_cstr(", #");
                print_int(t);
                print_cstr(" might split");
            }
            r = link(r);
        }
    }
}

void show_activities(void)
{
    nest[nest_ptr] = cur_list;
    print_nl_cstr("");
    print_ln();
    for (int32_t p = nest_ptr; p >= 0; p--) {
        int32_t m = nest[p].mode;
        memory_cell a = nest[p].aux;
        print_nl_cstr("### ");
        print_mode(m);
        print_cstr(" entered at line ");
        print_int(nest[p].ml < 0 ? -nest[p].ml : nest[p].ml);
        if (m == hmode && nest[p].pg != 0x830000) {
            print_cstr(" (language");
            print_int(nest[p].pg % 65536);
            print_cstr(":hyphenmin");
            print_int(nest[p].pg / 0x400000);
            print_char(',');
            print_int((nest[p].pg / 65536) % 64);
            print_char(')');
        }
        if (nest[p].ml < 0)
            print_cstr(" (\\output routine)");
        if (p == 0) {
            show_page_status();
            if (link(contrib_head) != TEX_NULL)
                print_nl_cstr("### recent contributions:");
        }
        show_box(link(nest[p].head));
        switch ((m < 0 ? -m : m) / (max_command + 1)) {
        case 0:
            print_nl_cstr("prevdepth ");
            if (a.b32.s1 <= ignore_depth)
                print_cstr("ignored");
            else
                print_scaled(a.b32.s1);
            if (nest[p].pg != 0) {
                print_cstr(", prevgraf ");
                print_int(nest[p].pg);
                print_cstr(nest[p].pg != 1 ? " lines" : " line");
            }
            break;
        case 1:
            print_nl_cstr("spacefactor ");
            print_int(a.b32.s0);
            if (m > 0 && a.b32.s1 > 0) {
                print_cstr(", current language ");
                print_int(a.b32.s1);
            }
            break;
        case 2:
            if (a.b32.s1 != TEX_NULL) {
                print_cstr("this will begin denominator of:");
                show_box(a.b32.s1);
            }
            break;
        }
    }
}

static void show_box_packaging(void)
{
    if (saved(-2) != 0) {
        print_char(' ');
        print_cstr(saved(-3) == 0 ? "to" : "spread");
        print_scaled(saved(-2));
        print_cstr("pt");
    }
}

static void show_box_context(int32_t p)
{
    constexpr int32_t box_flag = 0x40000000;
    constexpr int32_t global_box_flag = 0x40008000;
    constexpr int32_t ship_out_flag_ctx = 0x40010000;
    constexpr int32_t leader_flag = 0x40010001;
    int32_t i = saved(-4);
    if (i == 0)
        return;
    if (i < box_flag) {
        int32_t m = nest[p].mode;
        uint16_t j = ((m < 0 ? -m : m) == vmode) ? hmove : vmove;
        print_cmd_chr(j, i > 0 ? 0 : 1);
        print_scaled(i < 0 ? -i : i);
        print_cstr("pt");
    } else if (i < ship_out_flag_ctx) {
        if (i >= global_box_flag) {
            print_esc_cstr("global");
            i -= global_box_flag - box_flag;
        }
        print_esc_cstr("setbox");
        print_int(i - box_flag);
        print_char('=');
    } else {
        print_cmd_chr(leader_ship, i - (leader_flag - a_leaders));
    }
}

void show_save_groups(void)
{
    int32_t p = nest_ptr;
    nest[p] = cur_list;
    int32_t v = save_ptr;
    uint16_t l = cur_level;
    unsigned char c = cur_group;
    save_ptr = cur_boundary;
    cur_level--;
    int32_t a = 1;
    print_nl_cstr("");
    print_ln();
    for (;;) {
        print_nl_cstr("### ");
        print_group(true);
        if (cur_group == bottom_level)
            break;
        int32_t m;
        do {
            m = nest[p].mode;
            if (p > 0)
                p--;
            else
                m = vmode;
        } while (m == hmode);
        print_cstr(" (");
        const char *s = nullptr;
        enum { box_ctx, found1, found2, found } next_step = found;
        switch (cur_group) {
        case simple_group:
            p++;
            next_step = found2;
            break;
        case hbox_group:
        case adjusted_hbox_group:
            s = "hbox";
            next_step = box_ctx;
            break;
        case vbox_group:
            s = "vbox";
            next_step = box_ctx;
            break;
        case vtop_group:
            s = "vtop";
            next_step = box_ctx;
            break;
        case align_group:
            if (a == 0) {
                s = (m == -vmode) ? "halign" : "valign";
                a = 1;
                next_step = found1;
            } else {
                if (a == 1)
                    print_cstr("align entry");
                else
                    print_esc_cstr("cr");
                if (p >= a)
                    p -= a;
                a = 0;
                next_step = found;
            }
            break;
        case no_align_group:
            p++;
            a = -1;
            print_esc_cstr("noalign");
            next_step = found2;
            break;
        case output_group:
            print_esc_cstr("output");
            next_step = found;
            break;
        case math_group:
            next_step = found2;
            break;
        case disc_group:
        case math_choice_group:
            print_esc_cstr(cur_group == disc_group ? "discretionary" : "mathchoice");
            for (int32_t i = 1; i <= 3; i++)
                if (i <= saved(-2))
                    print_cstr("{}");
            next_step = found2;
            break;
        case insert_group:
            if (saved(-2) == 255) {
                print_esc_cstr("vadjust");
            } else {
                print_esc_cstr("insert");
                print_int(saved(-2));
            }
            next_step = found2;
            break;
        case vcenter_group:
            s = "vcenter";
            next_step = found1;
            break;
        case semi_simple_group:
            p++;
            print_esc_cstr("begingroup");
            next_step = found;
            break;
        case math_shift_group:
            if (m == mmode) {
                print_char('$');
            } else if (nest[p].mode == mmode) {
                print_cmd_chr(eq_no, saved(-2));
                next_step = found;
                break;
            }
            print_char('$');
            next_step = found;
            break;
        case math_left_group:
            if (nest[p + 1].eTeX_aux != TEX_NULL && type(nest[p + 1].eTeX_aux) == left_noad)
                print_esc_cstr("left");
            else
                print_esc_cstr("middle");
            next_step = found;
            break;
        default:
            break;
        }
        if (next_step == box_ctx) {
            show_box_context(p);
            next_step = found1;
        }
        if (next_step == found1) {
            print_esc_cstr(s);
            show_box_packaging();
            next_step = found2;
        }
        if (next_step == found2)
            print_char('{');
        print_char(')');
        cur_level--;
        cur_group = (unsigned char)save_level(save_ptr);
        save_ptr = save_index(save_ptr);
    }
    save_ptr = v;
    cur_level = l;
    cur_group = c;
}

void show_whatever(void)
{
    int32_t p;
    diagnostic_begin_capture_warning_here();
    switch (cur_chr) {
    case show_lists:
        begin_diagnostic();
        show_activities();
        break;
    case show_box_code:
        scan_register_num();
        if (cur_val < 256) {
            p = box_reg(cur_val);
        } else {
            find_sa_element(box_val, cur_val, false);
            p = (cur_ptr == TEX_NULL) ? TEX_NULL : sa_ptr(cur_ptr);
        }
        begin_diagnostic();
        print_nl_cstr("> \\box");
        print_int(cur_val);
        print_char('=');
        if (p == TEX_NULL)
            print_cstr("void");
        else
            show_box(p);
        break;
    case show_code: {
        bool saved_no_new = no_new_control_sequence;
        no_new_control_sequence = false;
        get_token();
        no_new_control_sequence = saved_no_new;
        print_nl_cstr("> ");
        if (cur_cs != 0) {
            sprint_cs(cur_cs);
            print_char('=');
        }
        print_meaning();
        goto common_ending;
    }
    case show_groups:
        begin_diagnostic();
        show_save_groups();
        break;
    case show_ifs:
        begin_diagnostic();
        print_nl_cstr("");
        print_ln();
        if (cond_ptr == TEX_NULL) {
            print_nl_cstr("### ");
            print_cstr("no active conditionals");
        } else {
            p = cond_ptr;
            int32_t n = 0;
            do {
                n++;
                p = link(p);
            } while (p != TEX_NULL);
            p = cond_ptr;
            int32_t t = cur_if;
            int32_t l = if_line;
            int32_t m = if_limit;
            do {
                print_nl_cstr("### level ");
                print_int(n);
                print_cstr(": ");
                print_cmd_chr(if_test, t);
                if (m == fi_code)
                    print_esc_cstr("else");
                if (l != 0) {
                    print_cstr(" entered on line ");
                    print_int(l);
                }
                n--;
                t = subtype(p);
                l = mem[p + 1].b32.s1;
                m = type(p);
                p = link(p);
            } while (p != TEX_NULL);
        }
        break;
    default:
        the_toks();
        print_nl_cstr("> ");
        token_show(temp_head);
        flush_list(link(temp_head));
        goto common_ending;
    }

    capture_to_diagnostic(nullptr);
    end_diagnostic(true);
    if (file_line_error_style_p)
        print_file_line();
    else
        print_nl_cstr("! ");
    print_cstr("OK");
    if (selector == term_and_log && int_par(tracing_online_code) <= 0) {
        selector = term_only;
        print_cstr(" (see the transcript file)");
        selector = term_and_log;
    }

common_ending:
    capture_to_diagnostic(nullptr);
    if (interaction < error_stop_mode) {
        help_ptr = 0;
        error_count--;
    } else if (int_par(tracing_online_code) > 0) {
        help_lines(3, "This isn't an error message; I'm just \\showing something.",
                   "Type `I\\show...' to show more (e.g., \\show\\cs,",
                   "\\showthe\\count10, \\showbox255, \\showlists).");
    } else {
        help_lines(5, "This isn't an error message; I'm just \\showing something.",
                   "Type `I\\show...' to show more (e.g., \\show\\cs,",
                   "\\showthe\\count10, \\showbox255, \\showlists).",
                   "And type `I\\tracingonline=1\\show...' to show boxes and",
                   "lists on your terminal as well as in the transcript file.");
    }
    error();
}
