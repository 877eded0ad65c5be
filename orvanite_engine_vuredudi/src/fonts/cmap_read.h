/* CMap files: the signature check and the parser that fills a CMap from a
 * PostScript CMap resource. */
#pragma once

#include "orvanite/bridge.h"

struct CMap;

int CMap_parse_check_sig(ov_input_handle handle);
int CMap_parse(CMap *cmap, ov_input_handle handle);
