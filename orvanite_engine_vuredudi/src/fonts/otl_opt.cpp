/* OpenType layout tag expressions: a small tree of tag and operator nodes.
 * Groups nest by recursion on the text's parentheses, which the text bounds. */
#include "fonts/otl_opt.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "vdd_utils.h"

// Parses a tag expression into a binary tree and tests four-character tags against it.
// otl_parse_optstring runs the recursive parser and keeps the root in the otl_opt, and
// otl_match_optrule walks that tree for each tag. Leaves hold a tag and inner nodes an operator. A
// null root, as left by an empty string or a syntax error, makes the matcher accept every tag.
enum { FLAG_NOT = 1 << 0, FLAG_AND = 1 << 1 };
enum { MAX_DEPTH = 64 };

struct tag_expression_node {
  int flags;
  tag_expression_node *left, *right;
  char tag[4];
};

static tag_expression_node *new_node(void) {
  tag_expression_node *n = NEW(1, tag_expression_node);
  n->flags = 0;
  n->left = n->right = nullptr;
  memset(n->tag, 0, 4);
  return n;
}

static void bt_release_tree(tag_expression_node *n) {
  if (!n)
    return;
  bt_release_tree(n->left);
  bt_release_tree(n->right);
  free(n);
}

// Operators have equal precedence and group to the left, since each takes the whole tree so far as
// its left child: "latn|cyrl&grek" is read as (latn|cyrl)&grek. curr is the operand being filled,
// so '!' binds to that operand alone.
static tag_expression_node *parse_expr(const char **pp, const char *endptr, int depth) {
  if (*pp >= endptr)
    return nullptr;
  tag_expression_node *root = new_node(), *curr = root;
  while (*pp < endptr) {
    char c = **pp;
    switch (c) {
    case '!':
      curr->flags |= FLAG_NOT;
      (*pp)++;
      break;
    case '&':
    case '|': {
      tag_expression_node *op = new_node();
      op->left = root;
      op->right = curr = new_node();
      if (c == '&')
        op->flags |= FLAG_AND;
      root = op;
      (*pp)++;
      break;
    }
    case '(': {
      (*pp)++;
      // The top level has depth 0, so 64 nested groups are accepted and a 65th is refused.
      if (*pp >= endptr || depth >= MAX_DEPTH) {
        vdd_warning("Syntax error: Unbalanced ()\n");
        bt_release_tree(root);
        return nullptr;
      }
      tag_expression_node *expr = parse_expr(pp, endptr, depth + 1);
      if (!expr) {
        vdd_warning("Syntax error: %.*s\n", (int)(endptr - *pp), *pp);
        bt_release_tree(root);
        return nullptr;
      }
      if (*pp >= endptr || **pp != ')') {
        vdd_warning("Syntax error: Unbalanced ()\n");
        bt_release_tree(expr);
        bt_release_tree(root);
        return nullptr;
      }
      // The group's root is copied into curr because the parent already points there. Its children
      // change owner, so only the emptied shell is freed.
      curr->left = expr->left;
      curr->right = expr->right;
      memcpy(curr->tag, expr->tag, 4);
      // XOR keeps the group's AND bit and lets two negations cancel, as in "!(!vert)".
      curr->flags = (curr->flags & FLAG_NOT) ^ expr->flags;
      free(expr);
      (*pp)++;
      break;
    }
    case ')': return root;
    case '*':
      memset(curr->tag, '?', 4);
      (*pp)++;
      break;
    default:
      // Blanks count as tag characters and are not skipped, so "latn | cyrl" fails when the bar
      // turns up inside the second tag.
      if (endptr - *pp < 4) {
        vdd_warning("Syntax error: %.*s\n", (int)(endptr - *pp), *pp);
        bt_release_tree(root);
        return nullptr;
      }
      for (int i = 0; i < 4; i++) {
        unsigned char t = (unsigned char)(*pp)[i];
        if (t == ' ' || t == '?' || isalpha(t) || isdigit(t)) {
          curr->tag[i] = (char)t;
        } else if (t == '_') {
          curr->tag[i] = ' ';
        } else {
          vdd_warning("Invalid char in tag: %c\n", t);
          bt_release_tree(root);
          return nullptr;
        }
      }
      *pp += 4;
      break;
    }
  }
  return root;
}

static int match_expr(tag_expression_node *expr, const char *key) {
  int retval = 1;
  if (expr) {
    if (!expr->left && !expr->right) {
      for (int i = 0; i < 4; i++)
        if (expr->tag[i] != '?' && expr->tag[i] != key[i]) {
          retval = 0;
          break;
        }
    } else {
      if (expr->left)
        retval = match_expr(expr->left, key);
      if (expr->right) {
        // The right side is evaluated only if the left has not settled the result. For
        // "vert&!vrt2" and the key "vert", the left gives 1, the right mismatches and is negated
        // to 1, and the result is 1.
        if (retval && (expr->flags & FLAG_AND))
          retval &= match_expr(expr->right, key);
        else if (!retval && !(expr->flags & FLAG_AND))
          retval = match_expr(expr->right, key);
      }
    }
    if (expr->flags & FLAG_NOT)
      retval = retval ? 0 : 1;
  }
  return retval;
}

otl_opt *otl_new_opt(void) {
  otl_opt *opt = NEW(1, otl_opt);
  opt->rule = nullptr;
  return opt;
}

void otl_release_opt(otl_opt *opt) {
  if (!opt)
    return;
  bt_release_tree(opt->rule);
  free(opt);
}

int otl_parse_optstring(otl_opt *opt, const char *optstr) {
  if (optstr) {
    const char *p = optstr, *endptr = p + strlen(optstr);
    opt->rule = parse_expr(&p, endptr, 0);
  }
  return 0;
}

int otl_match_optrule(otl_opt *opt, const char *tag) {
  if (!opt || !opt->rule)
    return 1;
  return match_expr(opt->rule, tag);
}
