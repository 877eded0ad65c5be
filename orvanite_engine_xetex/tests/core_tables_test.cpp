/* The core tables driven directly: node memory, strings, the hash, the
 * equivalents with their save stack and sparse registers, printing and the
 * node display.  Each test starts from the tables an INITEX run builds, with
 * printing redirected into the string pool so the text can be checked. */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "xetex/xetex.h"

namespace {

std::string utf16_to_utf8(const uint16_t *u, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++) {
        uint32_t c = u[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
            c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            i++;
        }
        if (c < 0x80) {
            out += (char) c;
        } else if (c < 0x800) {
            out += (char) (0xC0 | (c >> 6));
            out += (char) (0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char) (0xE0 | (c >> 12));
            out += (char) (0x80 | ((c >> 6) & 0x3F));
            out += (char) (0x80 | (c & 0x3F));
        } else {
            out += (char) (0xF0 | (c >> 18));
            out += (char) (0x80 | ((c >> 12) & 0x3F));
            out += (char) (0x80 | ((c >> 6) & 0x3F));
            out += (char) (0x80 | (c & 0x3F));
        }
    }
    return out;
}

class CoreTables : public ::testing::Test {
protected:
    static inline memory_cell *hash_block = nullptr;

    // The tables are large; they are allocated once for the suite and every
    // test rebuilds the initial contents.
    static void SetUpTestSuite()
    {
        pool_size = 6250000;
        string_vacancies = 90000;
        max_strings = 565536;
        buf_size = 200000;
        nest_size = 500;
        save_size = 80000;
        stack_size = 5000;
        max_in_open = 15;
        error_line = 79;
        half_error_line = 50;
        max_print_line = 79;
        hash_extra = 600000;
        font_max = 9000;
        eqtb_top = eqtb_size + hash_extra;
        hash_top = eqtb_top;

        mem = (memory_cell *) calloc(mem_top + 2, sizeof(memory_cell));
        eqtb = (memory_cell *) calloc(eqtb_top + 2, sizeof(memory_cell));
        hash_block = (memory_cell *) calloc(hash_top - 512 + 1, sizeof(memory_cell));
        hash = hash_block - 514;
        str_pool = (uint16_t *) calloc(pool_size + 1, sizeof(uint16_t));
        str_start = (int32_t *) calloc(max_strings + 1, sizeof(int32_t));
        save_stack = (memory_cell *) calloc(save_size + 1, sizeof(memory_cell));
        nest = (list_state *) calloc(nest_size + 1, sizeof(list_state));
        buffer = (int32_t *) calloc(buf_size + 1, sizeof(int32_t));
        prim = (memory_cell *) calloc(prim_size + 1, sizeof(memory_cell));
        grp_stack = (int32_t *) calloc(max_in_open + 1, sizeof(int32_t));
        font_name = (int32_t *) calloc(font_max + 1, sizeof(int32_t));
        font_area = (int32_t *) calloc(font_max + 1, sizeof(int32_t));
        font_size = (int32_t *) calloc(font_max + 1, sizeof(int32_t));
        font_dsize = (int32_t *) calloc(font_max + 1, sizeof(int32_t));
    }

    static void TearDownTestSuite()
    {
        free(mem);
        free(eqtb);
        free(hash_block);
        free(str_pool);
        free(str_start);
        free(save_stack);
        free(nest);
        free(buffer);
        free(prim);
        free(grp_stack);
        free(font_name);
        free(font_area);
        free(font_size);
        free(font_dsize);
        // later in-process runs must not see (and free) these blocks again
        mem = eqtb = hash = save_stack = prim = nullptr;
        str_pool = nullptr;
        str_start = nullptr;
        nest = nullptr;
        buffer = grp_stack = nullptr;
        font_name = font_area = font_size = font_dsize = nullptr;
    }

    void SetUp() override { fresh_tables(); }

    static void fresh_tables()
    {
        memset(hash + hash_base, 0, sizeof(memory_cell) * (size_t) (hash_top - hash_base + 1));
        in_open = 0;
        line = 0;
        core_reset_run_state();
        initialize_initex_tables();
        selector = new_string;
    }

    // Runs f with the selector on the string pool; returns what it printed.
    std::string printed(const std::function<void()> &f)
    {
        int32_t old = selector;
        selector = new_string;
        int32_t start = pool_ptr;
        f();
        std::string s = utf16_to_utf8(str_pool + start, pool_ptr - start);
        pool_ptr = start;
        selector = old;
        return s;
    }

    // Runs f with the selector on the pseudo-printing buffer (as the error
    // context does); line ends are not recorded there.
    std::string shown(const std::function<void()> &f)
    {
        int32_t old = selector, old_line = error_line;
        error_line = 1000;
        selector = pseudo;
        tally = 0;
        trick_count = 1000000;
        f();
        std::string s;
        for (int32_t i = 0; i < tally && i < error_line; i++) {
            uint16_t u = (uint16_t) trick_buf[i];
            s += utf16_to_utf8(&u, 1);
        }
        selector = old;
        error_line = old_line;
        return s;
    }

    int32_t location_of(const char *name)
    {
        int32_t n = (int32_t) strlen(name);
        for (int32_t i = 0; i < n; i++)
            buffer[i] = (unsigned char) name[i];
        return id_lookup(0, n);
    }
};

// ---------------------------------------------------------------- printing

TEST_F(CoreTables, prints_numbers_in_tex_forms)
{
    struct Case {
        std::function<void()> f;
        const char *expect;
    } cases[] = {
        {[] { print_scaled(1); }, "0.00002"},
        {[] { print_scaled(-65536); }, "-1.0"},
        {[] { print_scaled(0x7FFFFFFF); }, "32767.99998"},
        {[] { print_scaled(4736286); }, "72.26999"},
        {[] { print_scaled(INT32_MIN); }, "-32768.0"},
        {[] { print_int(INT32_MIN); }, "-2147483648"},
        {[] { print_int(-100000000); }, "-100000000"},
        {[] { print_hex(255); }, "\"FF"},
        {[] { print_ucs_code(0x41); }, "U+0041"},
        {[] { print_ucs_code(0x1F600); }, "U+1F600"},
        {[] { print_roman_int(1984); }, "mcmlxxxiv"},
        {[] { print_roman_int(49); }, "xlix"},
        {[] { print_roman_int(0); }, ""},
        {[] { print_char(0xE9); }, "\xC3\xA9"},
        {[] { print_char(0x1F600); }, "\xF0\x9F\x98\x80"},
        {[] { print(-1); }, "???"},
    };
    for (auto &c : cases)
        EXPECT_EQ(printed(c.f), c.expect);
}

TEST_F(CoreTables, a_character_above_the_bmp_takes_two_pool_units)
{
    int32_t start = pool_ptr;
    print_char(0x1F600);
    EXPECT_EQ(pool_ptr - start, 2);
    pool_ptr = start;
}

TEST_F(CoreTables, quotes_file_names_only_when_needed)
{
    int32_t ab = maketexstring("a b");
    int32_t tex = maketexstring(".tex");
    int32_t dq = maketexstring("x\"y");
    int32_t both = maketexstring("a\"b'c");
    EXPECT_EQ(printed([&] { print_file_name(ab, 0, tex); }), "\"a b.tex\"");
    EXPECT_EQ(printed([&] { print_file_name(dq, 0, 0); }), "'x\"y'");
    EXPECT_EQ(printed([&] { print_file_name(tex, 0, 0); }), ".tex");
    // a name with both quote kinds switches quoting at the clash
    EXPECT_EQ(printed([&] { print_file_name(both, 0, 0); }), "'a\"b'\"'c\"");
}

TEST_F(CoreTables, control_sequence_names_follow_escapechar)
{
    int32_t relax_loc = location_of("relax");
    EXPECT_EQ(printed([&] { print_cs(relax_loc); }), "\\relax ");
    EXPECT_EQ(printed([&] { sprint_cs(relax_loc); }), "\\relax");
    EXPECT_EQ(printed([&] { print_cs(single_base + 'a'); }), "\\a ");
    EXPECT_EQ(printed([&] { print_cs(single_base + '/'); }), "\\/");
    EXPECT_EQ(printed([&] { print_cs(null_cs); }), "\\csname\\endcsname ");
    EXPECT_EQ(printed([&] { print_cs(undefined_control_sequence); }), "\\IMPOSSIBLE.");
    int_par(escape_char_code) = -1;
    EXPECT_EQ(printed([&] { print_cs(relax_loc); }), "relax ");
}

TEST_F(CoreTables, prints_commands_by_code_and_modifier)
{
    // a \protected\long macro body: reference count, protected mark, end of match
    int32_t body = get_avail();
    int32_t q = get_avail();
    link(body) = q;
    info(q) = protected_token;
    link(q) = get_avail();
    info(link(q)) = end_match_token;
    struct Case {
        uint16_t cmd;
        int32_t chr;
        const char *expect;
    } cases[] = {
        {relax, too_big_char, "\\relax"},
        {letter, 'A', "the letter A"},
        {other_char, 0x1F600, "the character \xF0\x9F\x98\x80"},
        {char_given, 65, "\\char\"41"},
        {math_given, 0x7161, "\\mathchar\"7161"},
        {XeTeX_math_given, (7 << 21) | (1 << 24) | 0x61, "\\Umathchar\"7\"1\"61"},
        {assign_int, int_base + escape_char_code, "\\escapechar"},
        {assign_int, int_base + 66, "[unknown int32_t parameter!]"},
        {assign_int, count_base + 12, "\\count12"},
        {assign_dimen, dimen_base + pdf_page_height_code, "\\pdfpageheight"},
        {assign_glue, glue_base + XeTeX_linebreak_skip_code, "\\XeTeXlinebreakskip"},
        {assign_mu_glue, mu_skip_base + 3, "\\muskip3"},
        {assign_toks, err_help_loc, "\\errhelp"},
        {assign_toks, toks_base + 5, "\\toks5"},
        {if_test, unless_code + ifx_code, "\\unless\\ifx"},
        {top_bot_mark, 6, "\\firstmarks"},
        {long_call, body, "\\protected\\long macro"},
        {call, TEX_NULL, "macro"},
        {last_item, 67, "\\numexpr"},
        {last_item, badness_code, "\\badness"},
        {convert, job_name_code, "\\jobname"},
        {extension, 99, "[unknown extension!]"},
        {undefined_cs, 0, "undefined"},
        {200, 0, "[unknown command code!]"},
    };
    for (auto &c : cases)
        EXPECT_EQ(printed([&] { print_cmd_chr(c.cmd, c.chr); }), c.expect) << c.expect;
    flush_list(body);
}

// Every primitive that INITEX entered shows its own name again through the
// meaning it got; of synonyms ("U" and "XeTeX" names of one meaning) the
// first in the table is shown. \nullfont is the exception: a font meaning
// shows the font.
TEST_F(CoreTables, every_primitive_prints_back_as_its_name)
{
    std::map<std::pair<int, int32_t>, std::string> first_name;
    int checked = 0;
    for (const primitive_def *row = primitives; row->name != nullptr; row++) {
        std::string name = row->name;
        first_name.emplace(std::make_pair((int) row->cmd, row->chr), name);
        int32_t loc = name.size() == 1 ? single_base + (unsigned char) name[0] : location_of(row->name);
        ASSERT_EQ(eq_type(loc), row->cmd) << name;
        ASSERT_EQ(equiv(loc), row->chr) << name;
        if (row->cmd == set_font)
            continue;
        std::string shown = first_name.at({(int) row->cmd, row->chr});
        EXPECT_EQ(printed([&] { print_cmd_chr(eq_type(loc), equiv(loc)); }), "\\" + shown) << name;
        EXPECT_EQ(primitive_name(row->cmd, row->chr), shown) << name;
        checked++;
    }
    EXPECT_EQ(checked, 499);
}

// ---------------------------------------------------------------- strings

TEST_F(CoreTables, string_lengths_and_searches)
{
    EXPECT_EQ(length(10), 3);
    EXPECT_EQ(length(200), 4);
    EXPECT_EQ(length(0x4E00), 8);
    EXPECT_EQ(length('A'), 1);
    EXPECT_EQ(length(EMPTY_STRING), 0);
    EXPECT_EQ(search_string(EMPTY_STRING), EMPTY_STRING);

    int32_t s = maketexstring("hello");
    int32_t before_ptr = str_ptr, before_pool = pool_ptr;
    for (char c : std::string("hello"))
        append_char((uint16_t) c);
    EXPECT_EQ(slow_make_string(), s);
    EXPECT_EQ(str_ptr, before_ptr);
    EXPECT_EQ(pool_ptr, before_pool);
}

// search_string answers from an index of the pool: the newest equal string
// below the one searched for, never one taken back, before and after the
// index is brought up to date for forked copies.
TEST_F(CoreTables, equal_strings_are_found_newest_first_and_taken_back_ones_are_not)
{
    auto search_for = [](const char *text) {
        for (const char *c = text; *c; c++)
            append_char((uint16_t) *c);
        int32_t found = search_string(make_string());
        flush_string();
        return found;
    };
    maketexstring("alpha");
    int32_t newer = maketexstring("alpha");
    int32_t gamma = maketexstring("gamma");
    EXPECT_EQ(search_for("alpha"), newer);
    EXPECT_EQ(search_for("gamma"), gamma);
    EXPECT_EQ(search_for("omega"), 0);

    flush_string(); // gamma goes, and its number is given to another text
    int32_t delta = maketexstring("delta");
    EXPECT_EQ(delta, gamma);
    EXPECT_EQ(search_for("gamma"), 0);
    EXPECT_EQ(search_for("delta"), delta);

    index_strings_for_copies();
    int32_t epsilon = maketexstring("epsilon");
    EXPECT_EQ(search_for("epsilon"), epsilon);
    EXPECT_EQ(search_for("alpha"), newer);
    flush_string();
    EXPECT_EQ(search_for("epsilon"), 0);
}

TEST_F(CoreTables, names_above_the_bmp_are_two_units_and_match_the_code_point)
{
    no_new_control_sequence = false;
    buffer[0] = 'x';
    buffer[1] = 0x1F600;
    int32_t p = id_lookup(0, 2);
    EXPECT_EQ(length(text(p)), 3);
    EXPECT_TRUE(str_eq_buf(text(p), 0));
    buffer[1] = 0xD83D; // the surrogate units as code points make another name
    buffer[2] = 0xDE00;
    EXPECT_NE(id_lookup(0, 3), p);
    buffer[1] = 0x1F600;
    no_new_control_sequence = true;
    EXPECT_EQ(id_lookup(0, 2), p);
}

// ---------------------------------------------------------------- hash

TEST_F(CoreTables, hash_collisions_go_to_the_extra_region_first)
{
    no_new_control_sequence = false;
    auto hash_of = [](const std::string &n) {
        int32_t h = 0;
        for (char c : n)
            h = (2 * h + (unsigned char) c) % hash_prime;
        return h;
    };
    // two names with one hash value whose chain head is still free
    std::string a, b;
    std::map<int32_t, std::string> seen;
    for (int c1 = 'a'; c1 <= 'z' && b.empty(); c1++)
        for (int c2 = 'a'; c2 <= 'z' && b.empty(); c2++)
            for (int c3 = 'a'; c3 <= 'z' && b.empty(); c3++)
                for (int c4 = 'a'; c4 <= 'z' && b.empty(); c4++) {
                    std::string n = {(char) c1, (char) c2, (char) c3, (char) c4};
                    int32_t h = hash_of(n);
                    if (text(hash_base + h) != 0)
                        continue;
                    auto it = seen.find(h);
                    if (it == seen.end()) {
                        seen[h] = n;
                    } else {
                        a = it->second;
                        b = n;
                    }
                }
    ASSERT_FALSE(b.empty());
    int32_t extra_before = hash_high;
    EXPECT_EQ(location_of(a.c_str()), hash_base + hash_of(a));
    int32_t second = location_of(b.c_str());
    EXPECT_EQ(second, eqtb_size + extra_before + 1);
    EXPECT_EQ(hash_high, extra_before + 1);
    EXPECT_EQ(location_of(b.c_str()), second);
    no_new_control_sequence = true;
    EXPECT_EQ(location_of("neverseenbefore"), undefined_control_sequence);
}

TEST_F(CoreTables, lookup_keeps_a_partially_built_string)
{
    no_new_control_sequence = false;
    append_char('p');
    append_char('q');
    buffer[0] = 'n';
    buffer[1] = 0x10400;
    id_lookup(0, 2);
    ASSERT_EQ(cur_length(), 2);
    EXPECT_EQ(str_pool[pool_ptr - 2], 'p');
    EXPECT_EQ(str_pool[pool_ptr - 1], 'q');
    pool_ptr -= 2;
}

// ---------------------------------------------------------------- primitives

TEST_F(CoreTables, primitives_have_their_meanings_and_protected_copies)
{
    int32_t relax_loc = location_of("relax");
    EXPECT_EQ(eq_type(relax_loc), relax);
    EXPECT_EQ(equiv(relax_loc), too_big_char);
    EXPECT_EQ(eq_type(frozen_relax), relax);
    EXPECT_EQ(equiv(frozen_relax), too_big_char);
    int32_t um = location_of("Umathcode"), xm = location_of("XeTeXmathcode");
    EXPECT_EQ(eq_type(um), XeTeX_def_code);
    EXPECT_EQ(equiv(um), 6712618);
    EXPECT_EQ(equiv(xm), 6712618);
    EXPECT_EQ(eq_type(single_base + ' '), ex_space);
    EXPECT_EQ(eq_type(single_base + '/'), ital_corr);
    EXPECT_EQ(eq_type(single_base + '-'), discretionary);
    EXPECT_EQ(equiv(single_base + '-'), 1);
    EXPECT_EQ(par_token, cs_token_flag + location_of("par"));
    EXPECT_EQ(eq_type(end_write), outer_call);
    // the primitive table finds \par's own meaning
    int32_t s = text(location_of("par"));
    int32_t p = prim_lookup(s);
    ASSERT_GT(p, 0);
    EXPECT_EQ(eq_type(prim_eqtb_base + p), par_end);
    EXPECT_EQ(init_str_ptr, str_ptr);
}

TEST_F(CoreTables, initial_codes_are_those_of_initex)
{
    EXPECT_EQ(cat_code(0), ignore);
    EXPECT_EQ(cat_code('\\'), 0);
    EXPECT_EQ(sf_code('A'), 999);
    EXPECT_EQ(math_code('a'), 0x1E00061);
    EXPECT_EQ(math_code('5'), 0xE00035);
    EXPECT_EQ(lc_code('A'), 'a');
    EXPECT_EQ(uc_code('b'), 'B');
    EXPECT_EQ(del_code('.'), 0);
    EXPECT_EQ(del_code('('), -1);
    EXPECT_EQ(int_par(tolerance_code), 10000);
    EXPECT_EQ(int_par(XeTeX_hyphenatable_length_code), 63);
    EXPECT_EQ(eq_type(inter_line_penalties_loc), undefined_cs);
    EXPECT_EQ(eqtb[int_base + 3].b32.s0, 0x00670000);
    EXPECT_EQ(glue_ref_count(zero_glue), TEX_NULL + 1 + 531);
}

// ---------------------------------------------------------------- memory

TEST_F(CoreTables, freed_nodes_are_reused_and_usage_returns)
{
    int32_t used = var_used;
    int32_t p = get_node(5);
    free_node(p, 5);
    int32_t q = get_node(5);
    EXPECT_EQ(p, q);
    free_node(q, 5);
    EXPECT_EQ(var_used, used);
    EXPECT_EQ(get_node(0x40000000), max_halfword);
}

// Memory freed in blocks of one size serves requests of another size before
// the variable-size region grows: freed memory is free whatever its size.
TEST_F(CoreTables, freed_blocks_serve_other_sizes_before_memory_grows)
{
    struct Case {
        int32_t freed, asked;
    };
    const Case cases[] = {{3, 5}, {5, 3}, {2, 16}, {8, 2}, {3, 40}, {16, 17}, {40, 3}};
    const int32_t words = 30000;
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.freed << " then " << c.asked);
        fresh_tables();
        std::vector<int32_t> nodes;
        for (int32_t n = 0; n < words / c.freed; n++)
            nodes.push_back(get_node(c.freed));
        for (int32_t p : nodes)
            free_node(p, c.freed);
        const int32_t grown = lo_mem_max;
        nodes.clear();
        // what was freed, less what the merges and splits may leave over
        for (int32_t n = 0; n < (words - 2000) / c.asked; n++)
            nodes.push_back(get_node(c.asked));
        EXPECT_EQ(lo_mem_max, grown);
        for (int32_t p : nodes)
            free_node(p, c.asked);
    }
    EXPECT_EQ(get_node(0x40000000), max_halfword);
}

// Nodes that stay (a long paragraph's words) make the region grow a few
// times, each time by a part of what it holds: every growth follows a walk
// of the whole ring of free blocks, so growing by a fixed amount would walk
// it once per that amount. Near the end of the room the steps are those of
// a fixed amount and halves of the rest, so memory runs out where it did.
TEST_F(CoreTables, a_region_of_kept_nodes_grows_by_parts_of_itself)
{
    struct Step {
        int32_t region, room, step;
    };
    const Step steps[] = {{0, 5000000, 1000},      {8000, 5000000, 1000},   {80000, 5000000, 10000},
                          {800000, 4000000, 100000}, {800000, 160000, 10000}, {800000, 8000, 1000},
                          {4990000, 1500, 1000}};
    for (const Step &s : steps)
        EXPECT_EQ(growth_step(s.region, s.room), s.step) << s.region << " " << s.room;

    fresh_tables();
    std::vector<int32_t> kept;
    int32_t growths = 0;
    for (int32_t n = 0; n < 1000000 / 7; n++) {
        int32_t before = lo_mem_max;
        kept.push_back(get_node(7));
        // freed small nodes between the kept ones leave holes in the ring
        if (n % 3 == 0)
            free_node(get_node(2), 2);
        growths += lo_mem_max != before;
    }
    EXPECT_LT(growths, 60);
    for (int32_t p : kept)
        free_node(p, 7);
    EXPECT_EQ(get_node(0x40000000), max_halfword);
}

// Room the variable-size region grew into and no longer uses serves the
// one-word region when the two meet, before memory counts as full.
TEST_F(CoreTables, the_one_word_region_takes_the_free_top_of_the_other)
{
    std::vector<int32_t> nodes;
    for (int32_t n = 0; n < 1000000 / 7; n++)
        nodes.push_back(get_node(7));
    for (int32_t p : nodes)
        free_node(p, 7);
    const int32_t top = lo_mem_max;
    while (hi_mem_min > top - 500000)
        (void) get_avail();
    EXPECT_LT(lo_mem_max, hi_mem_min);
    EXPECT_LE(lo_mem_max, top - 500000);
    // what is left below still serves variable-size nodes
    int32_t p = get_node(7);
    EXPECT_LT(p, lo_mem_max);
    free_node(p, 7);
}

// With no room left to grow into, two neighbouring blocks freed onto the
// list of their size still serve a request of their joint size: they are
// merged before memory counts as full, even where a walk had sorted one of
// them out of the ring again.
TEST_F(CoreTables, neighbouring_freed_blocks_serve_a_larger_request_when_no_room_is_left)
{
    fresh_tables();
    ASSERT_EQ(rlink(rover), rover);
    const int32_t upper = get_node(4);
    const int32_t lower = get_node(4);
    ASSERT_EQ(lower + 4, upper);
    // the ring keeps one block, of 7 words: too small for 8, not 8 itself
    std::vector<int32_t> kept;
    while (node_size(rover) >= 12)
        kept.push_back(get_node(2));
    kept.push_back(get_node(node_size(rover) - 7));
    ASSERT_EQ(node_size(rover), 7);
    // the one-word region takes the rest of the room
    while (hi_mem_min > lo_mem_max + 2)
        (void) get_avail();
    free_node(upper, 4);
    free_node(lower, 4);
    const int32_t top = lo_mem_max;
    EXPECT_EQ(get_node(8), lower);
    EXPECT_EQ(lo_mem_max, top);
}

// The walk to the node before the tail resumes from the list's remembered
// point, and starts over from the head when that point is not in the list.
TEST_F(CoreTables, walk_to_the_tail_starts_over_when_the_point_is_elsewhere)
{
    // head, a, disc (covering b), b, c: the node before c is b, which lies
    // in the discretionary's replacement text
    int32_t head = get_avail();
    int32_t a = new_kern(1), d = new_disc(), b = new_kern(2), c = new_kern(3);
    link(head) = a;
    link(a) = d;
    link(d) = b;
    link(b) = c;
    replace_count(d) = 1;
    int32_t other = new_kern(4);
    link(other) = new_kern(5);
    push_nest();
    cur_list.head = head;
    cur_list.tail = c;
    struct Case {
        const char *name;
        list_walk_point remembered;
    };
    const Case cases[] = {
        {"nothing remembered", {TEX_NULL, 0, false}},
        {"in the list", {a, 0, true}},
        {"in another list", {other, 0, true}},
        {"at the tail", {c, 0, true}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        cur_list.walk = k.remembered;
        cur_list.walk_word = list_walk_point{TEX_NULL, 0, false};
        list_walk_point word;
        list_walk_point w = list_walk_to_tail_pred(&word);
        EXPECT_EQ(w.node, b);
        EXPECT_EQ(w.skip, 0);
        EXPECT_FALSE(w.visited) << "b is inside the replacement text";
    }
    // a remembered point the tail has gone back past
    link(a) = TEX_NULL;
    cur_list.tail = a;
    cur_list.walk = list_walk_point{b, 0, false};
    list_walk_point word;
    EXPECT_EQ(list_walk_to_tail_pred(&word).node, head);
    pop_nest();
}

TEST_F(CoreTables, skip_params_get_private_specifications)
{
    int32_t a = new_skip_param(par_skip_code);
    int32_t spec_a = temp_ptr;
    int32_t b = new_skip_param(par_skip_code);
    EXPECT_NE(glue_ptr(a), glue_ptr(b));
    EXPECT_EQ(glue_ptr(a), spec_a);
    EXPECT_EQ(glue_ref_count(glue_ptr(a)), TEX_NULL);
    EXPECT_EQ(subtype(a), par_skip_code + 1);
    flush_node_list(a);
    flush_node_list(b);
}

// A copy of a word holds the word's own glyph block, which outlives the word.
TEST_F(CoreTables, native_word_copies_keep_all_their_glyph_data)
{
    const int32_t units = 997;
    const int32_t size = native_node_size + (units + 3) / 4;
    ASSERT_EQ(size, 256);
    int32_t used = var_used;
    int32_t p = get_node(size);
    type(p) = whatsit_node;
    subtype(p) = native_word_node;
    native_size(p) = (uint16_t) size;
    native_length(p) = units;
    native_font(p) = 0;
    for (int32_t i = 0; i < units; i++)
        native_node_text(p)[i] = (uint16_t) ('a' + i % 26);
    native_glyph_count(p) = 3;
    native_glyph_info_ptr(p) = alloc_glyph_info(30);
    memset(native_glyph_info_ptr(p), 7, 30);

    int32_t box = new_null_box();
    list_ptr(box) = p;
    int32_t copy = copy_node_list(box);
    int32_t cp = list_ptr(copy);
    EXPECT_EQ(native_glyph_info_ptr(cp), native_glyph_info_ptr(p));
    flush_node_list(box);
    ASSERT_EQ(native_glyph_count(cp), 3);
    EXPECT_EQ(((unsigned char *) native_glyph_info_ptr(cp))[29], 7);
    EXPECT_EQ(native_node_text(cp)[996], 'a' + 996 % 26);
    flush_node_list(copy);
    EXPECT_EQ(var_used, used);
}

// ---------------------------------------------------------------- equivalents

TEST_F(CoreTables, sparse_register_trees_are_built_and_freed)
{
    int32_t used = var_used;
    find_sa_element(int_val, 300, true);
    int32_t leaf = cur_ptr;
    EXPECT_EQ(sa_index(leaf), 44);
    EXPECT_NE(sa_root[int_val], TEX_NULL);
    EXPECT_EQ(printed([&] { print_sa_num(leaf); }), "300");
    sa_w_def(leaf, 5);
    find_sa_element(int_val, 300, false);
    EXPECT_EQ(cur_ptr, leaf);
    EXPECT_EQ(sa_int(leaf), 5);
    // setting the value back to zero at level one frees leaf and index nodes
    add_sa_ref(leaf);
    sa_int(leaf) = 0;
    delete_sa_ref(leaf);
    EXPECT_EQ(sa_root[int_val], TEX_NULL);
    EXPECT_EQ(var_used, used);

    find_sa_element(box_val, 32767, true);
    EXPECT_EQ(printed([&] { print_sa_num(cur_ptr); }), "32767");
    add_sa_ref(cur_ptr);
    delete_sa_ref(cur_ptr);
    EXPECT_EQ(sa_root[box_val], TEX_NULL);
}

TEST_F(CoreTables, grouping_restores_local_values_and_keeps_global_ones)
{
    int32_t p = count_base + 1;
    int32_t q = count_base + 2;
    new_save_level(simple_group);
    eq_word_define(p, 7);
    geq_word_define(q, 9);
    // a second local assignment at the same level saves nothing more
    int32_t sp = save_ptr;
    eq_word_define(p, 8);
    EXPECT_EQ(save_ptr, sp);
    unsave();
    EXPECT_EQ(eqtb[p].b32.s1, 0);
    EXPECT_EQ(eqtb[q].b32.s1, 9);
    EXPECT_EQ(cur_level, level_one);
    EXPECT_EQ(save_ptr, 0);

    // redefining a control sequence to its own meaning saves nothing
    int32_t loc = location_of("relax");
    new_save_level(semi_simple_group);
    sp = save_ptr;
    eq_define(loc, relax, too_big_char);
    EXPECT_EQ(save_ptr, sp);
    eq_define(loc, relax, 5);
    EXPECT_GT(save_ptr, sp);
    unsave();
    EXPECT_EQ(equiv(loc), too_big_char);
}

TEST_F(CoreTables, sparse_registers_restore_at_group_end)
{
    find_sa_element(dimen_val, 1000, true);
    int32_t leaf = cur_ptr;
    add_sa_ref(leaf);
    new_save_level(simple_group);
    sa_w_def(leaf, 65536);
    EXPECT_EQ(sa_int(leaf), 65536);
    unsave();
    EXPECT_EQ(sa_int(leaf), 0);
    delete_sa_ref(leaf);
    EXPECT_EQ(sa_root[dimen_val], TEX_NULL);
}

// ---------------------------------------------------------------- display

TEST_F(CoreTables, displays_a_box_with_its_contents)
{
    int32_t b = new_null_box();
    width(b) = 10 * unity;
    height(b) = 2 * unity;
    int32_t g = new_glue(fil_glue);
    list_ptr(b) = g;
    int32_t k = new_kern(unity / 2);
    subtype(k) = explicit_kern;
    link(g) = k;
    int32_t pen = new_penalty(-50);
    link(k) = pen;
    int32_t r = new_rule();
    link(pen) = r;
    int32_t s = new_spec(zero_glue);
    stretch(s) = unity;
    stretch_order(s) = 5;
    link(r) = new_glue(s);
    delete_glue_ref(s);
    int_par(show_box_depth_code) = 10;
    int_par(show_box_breadth_code) = 10;
    EXPECT_EQ(shown([&] { show_box(b); }), "\\hbox(2.0+0.0)x10.0"
                                           ".\\glue 0.0 plus 1.0fil"
                                           ".\\kern 0.5"
                                           ".\\penalty -50"
                                           ".\\rule(*+*)x*"
                                           ".\\glue 0.0 plus 1.0foul");
    // depth 1 shows one level of contents
    int_par(show_box_depth_code) = 1;
    int32_t outer = new_null_box();
    list_ptr(outer) = b;
    EXPECT_EQ(shown([&] { show_box(outer); }), "\\hbox(0.0+0.0)x0.0.\\hbox(2.0+0.0)x10.0 []");
    // a huge depth limit is cut to the free pool, not overflowed
    int_par(show_box_depth_code) = INT32_MAX;
    EXPECT_EQ(shown([&] { show_box(outer); }).substr(0, 22), "\\hbox(0.0+0.0)x0.0.\\hb");
    // breadth 0 means five nodes, then etc.
    link(link(r)) = new_penalty(1);
    int_par(show_box_breadth_code) = 0;
    int_par(show_box_depth_code) = 5;
    std::string all = shown([&] { show_box(b); });
    EXPECT_NE(all.find(".\\glue 0.0 plus 1.0foul.etc."), std::string::npos) << all;
    flush_node_list(outer);
}

TEST_F(CoreTables, shows_macro_bodies_with_their_match_character)
{
    auto build = [&](std::initializer_list<int32_t> toks) {
        int32_t head = get_avail();
        int32_t t = head;
        for (int32_t v : toks) {
            link(t) = get_avail();
            t = link(t);
            info(t) = v;
        }
        return head;
    };
    int32_t a = build({match_token + '#', match_token + '#', end_match_token, letter_token + 'x', out_param_token + 1});
    int32_t b = build({match_token + '!', match_token + '!', end_match_token, letter_token + 'x', out_param_token + 1});
    EXPECT_EQ(printed([&] { show_token_list(link(a), TEX_NULL, 1000); }), "#1#2->x#1");
    EXPECT_EQ(printed([&] { show_token_list(link(b), TEX_NULL, 1000); }), "!1!2->x!1");
    EXPECT_EQ(printed([&] { show_token_list(link(a), TEX_NULL, 3); }), "#1#2\\ETC.");
    flush_list(a);
    flush_list(b);
}

// ---------------------------------------------------------------- arithmetic

TEST(CoreArithmetic, follows_tex_integer_rules)
{
    EXPECT_EQ(badness(0, 0), 0);
    EXPECT_EQ(badness(1, 0), inf_bad);
    EXPECT_EQ(badness(5 * unity, 5 * unity), 100);
    EXPECT_EQ(badness(unity, 2 * unity), 12);

    tex_remainder = 0;
    EXPECT_EQ(x_over_n(-7, 2), -3);
    EXPECT_EQ(tex_remainder, -1);
    EXPECT_EQ(x_over_n(7, -2), -3);
    EXPECT_EQ(tex_remainder, -1);
    arith_error = false;
    EXPECT_EQ(x_over_n(5, 0), 0);
    EXPECT_TRUE(arith_error);

    arith_error = false;
    x_over_n(INT32_MIN, -1); // \divide of the most negative count by -1
    EXPECT_TRUE(arith_error);
    arith_error = false;
    xn_over_d(0x7FFFFFFF, 2, 1);
    EXPECT_TRUE(arith_error);
    arith_error = false;
    EXPECT_EQ(xn_over_d(5, 1, 0), 0);
    EXPECT_TRUE(arith_error);
    arith_error = false;
    EXPECT_EQ(xn_over_d(-10, 3, 4), -7);
    EXPECT_EQ(tex_remainder, -2);
    EXPECT_EQ(round_xn_over_d(10, 3, 4), 8);
    EXPECT_FALSE(arith_error);

    EXPECT_EQ(half(-3), -1);
    EXPECT_EQ(half(3), 2);
    EXPECT_EQ(tex_round(2.5), 3);
    EXPECT_EQ(tex_round(-2.5), -3);
    EXPECT_EQ(tex_round(1e20), INT32_MAX);
    EXPECT_EQ(tex_round(-1e20), INT32_MIN);

    arith_error = false;
    EXPECT_EQ(mult_and_add(2, 0x3FFFFFFF, 0, 0x3FFFFFFF), 0);
    EXPECT_TRUE(arith_error);
    arith_error = false;
    EXPECT_EQ(mult_and_add(1, 5, -10, 0x7FFFFFFF), -5);
    EXPECT_FALSE(arith_error);
    arith_error = false;
}

TEST(CoreArithmetic, random_numbers_repeat_for_a_seed_and_stay_in_range)
{
    init_arith_tables();
    init_randoms(-12345);
    int32_t a[20];
    for (int32_t &v : a)
        v = unif_rand(1000);
    init_randoms(12345);
    for (int32_t v : a) {
        EXPECT_EQ(unif_rand(1000), v);
        EXPECT_GE(v, 0);
        EXPECT_LT(v, 1000);
    }
    init_randoms(INT32_MIN);
    EXPECT_EQ(unif_rand(0), 0);
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(unif_rand(1), 0);
        int32_t v = unif_rand(-50);
        EXPECT_LE(v, 0);
        EXPECT_GT(v, -50);
    }
    // normal deviates: a sample mean near 0 in scaled points
    int64_t sum = 0;
    for (int i = 0; i < 2000; i++)
        sum += norm_rand();
    EXPECT_LT(std::llabs(sum / 2000), unity / 5);
}

} // namespace
