/* Built-in encoding vectors of Type 1 fonts (".notdef" where no glyph). */
#pragma once

extern const char *const t1_StandardEncoding[256];
extern const char *const t1_ISOLatin1Encoding[256];
