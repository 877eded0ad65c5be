/* CMaps written as PDF CMap streams (ToUnicode and code-to-CID CMaps). */
#pragma once

struct pdf_obj;
struct CMap;

pdf_obj *CMap_create_stream(CMap *cmap);
