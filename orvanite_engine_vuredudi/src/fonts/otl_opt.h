/* Tag expressions over four-character OpenType tags ("*", "dflt",
 * "latn|cyrl", "vert&!vrt2", groups in parentheses) and their matcher. */
#pragma once

struct tag_expression_node;
struct otl_opt {
  tag_expression_node *rule;
};

otl_opt *otl_new_opt(void);
void otl_release_opt(otl_opt *opt);
int otl_parse_optstring(otl_opt *opt, const char *optstr);
int otl_match_optrule(otl_opt *opt, const char *tag);
