/* Readers of the sfnt tables that hold a font's global metrics, limits and
 * names (head, hhea, maxp, vhea, VORG, OS/2, name, hmtx/vmtx), and the
 * packers of the head, hhea and maxp tables a subset font rewrites. Records
 * are allocated here and freed by the caller with free(). */
#pragma once

#include <stdint.h>

#include "fonts/sfnt.h"

/* Holds the field values of the tables as plain integers in host byte order, so the records are
   not images of the file and must not be copied to or from it as bytes. Data goes from a reader
   into a record, may be changed there by the caller, and goes back through a packer for head, hhea
   and maxp. The size constants give the length of each packer's output, which the packers do not
   return. */
struct head_record {
  uint32_t version, fontRevision, checkSumAdjustment, magicNumber;
  uint16_t flags, unitsPerEm;
  unsigned char created[8], modified[8];
  int16_t xMin, yMin, xMax, yMax;
  int16_t macStyle, lowestRecPPEM, fontDirectionHint, indexToLocFormat, glyphDataFormat;
};
/* Four 32-bit fields, eleven 16-bit ones and two 8-byte timestamps: 16 + 22 + 16 = 54. */
enum { TT_HEAD_TABLE_SIZE = 54 };

struct maxp_record {
  uint32_t version;
  uint16_t numGlyphs, maxPoints, maxContours, maxComponentPoints, maxComponentContours;
  uint16_t maxZones, maxTwilightPoints, maxStorage, maxFunctionDefs, maxInstructionDefs;
  uint16_t maxStackElements, maxSizeOfInstructions, maxComponentElements, maxComponentDepth;
};
/* The 32-bit version and fourteen 16-bit fields: 4 + 28 = 32. */
enum { TT_MAXP_TABLE_SIZE = 32 };

struct hhea_record {
  uint32_t version;
  int16_t ascender, descender, lineGap;
  uint16_t advanceWidthMax;
  int16_t minLeftSideBearing, minRightSideBearing, xMaxExtent;
  int16_t caretSlopeRise, caretSlopeRun, caretOffset;
  int16_t reserved[4];
  int16_t metricDataFormat;
  uint16_t numberOfHMetrics;
  uint16_t numOfExSideBearings; /* computed from the hmtx length */
};
/* The 32-bit version and sixteen 16-bit fields, 4 + 32 = 36; the computed bearing count is not
   among them. */
enum { TT_HHEA_TABLE_SIZE = 36 };

struct vhea_record {
  uint32_t version;
  int16_t vertTypoAscender, vertTypoDescender, vertTypoLineGap;
  int16_t advanceHeightMax, minTopSideBearing, minBottomSideBearing, yMaxExtent;
  int16_t caretSlopeRise, caretSlopeRun, caretOffset;
  int16_t reserved[4];
  int16_t metricDataFormat;
  uint16_t numOfLongVerMetrics;
  uint16_t numOfExSideBearings; /* computed from the vmtx length */
};

struct vert_origin_y_metrics {
  uint16_t glyphIndex;
  int16_t vertOriginY;
};
/* The array is a second allocation, so this record goes to tt_release_VORG_table and not to
   free(). The count is already limited to the entries that fit in the table. */
struct vorg_record {
  int16_t defaultVertOriginY;
  uint16_t numVertOriginYMetrics;
  vert_origin_y_metrics *vertOriginYMetrics;
};

struct tt_longMetrics {
  uint16_t advance;
  int16_t sideBearing;
};

/* Fields that the font's table version or length does not provide stay 0, apart from the preset
   weight, ascender and descender. */
struct os2_record {
  uint16_t version;
  int16_t xAvgCharWidth;
  uint16_t usWeightClass, usWidthClass;
  int16_t fsType;
  int16_t ySubscriptXSize, ySubscriptYSize, ySubscriptXOffset, ySubscriptYOffset;
  int16_t ySuperscriptXSize, ySuperscriptYSize, ySuperscriptXOffset, ySuperscriptYOffset;
  int16_t yStrikeoutSize, yStrikeoutPosition;
  int16_t sFamilyClass;
  unsigned char panose[10];
  uint32_t ulUnicodeRange1, ulUnicodeRange2, ulUnicodeRange3, ulUnicodeRange4;
  unsigned char achVendID[4];
  uint16_t fsSelection, usFirstCharIndex, usLastCharIndex;
  int16_t sTypoAscender, sTypoDescender, sTypoLineGap;
  uint16_t usWinAscent, usWinDescent;
  uint32_t ulCodePageRange1, ulCodePageRange2;
  int16_t sxHeight, sCapHeight;
  uint16_t usDefaultChar, usBreakChar, usMaxContext;
};

head_record *tt_read_head_table(sfnt *sfont);
/* The result is a buffer from NEW that the caller must free; a null record ends the run. */
char *tt_pack_head_table(head_record *table);
maxp_record *tt_read_maxp_table(sfnt *sfont);
char *tt_pack_maxp_table(maxp_record *table);
hhea_record *tt_read_hhea_table(sfnt *sfont);
char *tt_pack_hhea_table(hhea_record *table);
vhea_record *tt_read_vhea_table(sfnt *sfont);
vorg_record *tt_read_VORG_table(sfnt *sfont);
void tt_release_VORG_table(vorg_record *vorg);
/* Needs the handle placed at the metrics data beforehand, and the counts taken from the hhea or
   vhea record. */
tt_longMetrics *tt_read_longMetrics(sfnt *sfont, uint16_t numGlyphs, uint16_t numLongMetrics,
                                    uint16_t numExSideBearings);
os2_record *tt_read_os2__table(sfnt *sfont);
uint16_t tt_get_name(sfnt *sfont, char *dest, uint16_t destlen, uint16_t plat_id, uint16_t enco_id,
                     uint16_t lang_id, uint16_t name_id);
/* Returns the length written to dest, or 0 when no usable name was found. */
uint16_t tt_get_ps_fontname(sfnt *sfont, char *dest, uint16_t destlen);
