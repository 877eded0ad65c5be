/* Type0 composite fonts over one CID font, and their ToUnicode CMaps. */
#pragma once

struct pdf_font;
struct pdf_obj;

int pdf_font_open_type0(pdf_font *font, int cid_id, int wmode);
void pdf_font_load_type0(pdf_font *font);
pdf_obj *pdf_read_ToUnicode_file(const char *cmap_name);
pdf_obj *try_load_ToUnicode_file(const char *cmap_base);
