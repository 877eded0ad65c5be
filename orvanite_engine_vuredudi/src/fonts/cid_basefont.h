/* The built-in CID fonts: names referenced without embedding, each with the
 * text of its CIDFont and FontDescriptor dictionaries. Data only. */
#pragma once

#define CID_W_J1 "/W [231 632 500 8718 [500 500]]"
#define CID_W_J2 "/W [231 632 500 8718 [500 500] 9738 9757 250 9758 9778 333 12063 12087 500]"
#define CID_W_C "/W [13648 13742 500 17603 [500]]"
#define CID_W_G "/W [814 939 500 7716 [500] 22355 [500 500] 22357 [500]]"
#define CID_W_K "/W [97 [500] 8094 8190 500]"
#define CID_FONT(ord, sup, w)                                                                      \
  "<< /Subtype /CIDFontType0 /CIDSystemInfo << /Registry (Adobe) /Ordering (" ord                  \
  ") /Supplement " sup " >> /DW 1000 " w " >>"

#define KOZMIN_DESC(cap, bbox, xh)                                                                 \
  "<< /Ascent 880 /Descent -120 /StemV 86 /CapHeight " cap " /FontBBox " bbox                      \
  " /ItalicAngle 0 /Flags 6 /XHeight " xh " /Style << /Panose <000002020400000000000000> >> >>"
#define ADOBESONG_DESC                                                                             \
  "<< /Ascent 880 /Descent -120 /StemV 66 /CapHeight 626 /FontBBox [-134 -254 1001 905] "          \
  "/ItalicAngle 0 /Flags 6 /XHeight 416 /Style << /Panose <000002020300000000000000> >> >>"

static const struct {
  const char *fontname;
  const char *fontdict;
  const char *descriptor;
} cid_basefont[] = {
    {"Ryumin-Light", CID_FONT("Japan1", "2", CID_W_J1),
     "<< /CapHeight 709 /Ascent 723 /Descent -241 /StemV 69 /FontBBox [-170 -331 1024 903] "
     "/ItalicAngle 0 /Flags 6 /Style << /Panose <010502020300000000000000> >> >>"},
    {"GothicBBB-Medium", CID_FONT("Japan1", "2", CID_W_J1),
     "<< /CapHeight 737 /Ascent 752 /Descent -271 /StemV 99 /FontBBox [-174 -268 1001 944] "
     "/ItalicAngle 0 /Flags 4 /Style << /Panose <0801020b0500000000000000> >> >>"},
    {"MHei-Medium-Acro", CID_FONT("CNS1", "0", CID_W_C),
     "<< /Ascent 752 /CapHeight 737 /Descent -271 /StemV 58 /FontBBox [-45 -250 1015 887] "
     "/ItalicAngle 0 /Flags 4 /XHeight 553 /Style << /Panose <000001000600000000000000> >> >>"},
    {"MSung-Light-Acro", CID_FONT("CNS1", "0", CID_W_C),
     "<< /Ascent 752 /CapHeight 737 /Descent -271 /StemV 58 /FontBBox [-160 -249 1015 888] "
     "/ItalicAngle 0 /Flags 6 /XHeight 553 /Style << /Panose <000000000400000000000000> >> >>"},
    {"STSong-Light-Acro", CID_FONT("GB1", "2", CID_W_G),
     "<< /Ascent 752 /CapHeight 737 /Descent -271 /StemV 58 /FontBBox [-25 -254 1000 880] "
     "/ItalicAngle 0 /Flags 6 /XHeight 599 /Style << /Panose <000000000400000000000000> >> >>"},
    {"STHeiti-Regular-Acro", CID_FONT("GB1", "1", CID_W_G),
     "<< /Ascent 752 /CapHeight 737 /Descent -271 /StemV 58 /FontBBox [-34 -250 1000 882] "
     "/ItalicAngle 0 /Flags 4 /XHeight 599 /Style << /Panose <000001000600000000000000> >> >>"},
    {"HeiseiKakuGo-W5-Acro", CID_FONT("Japan1", "2", CID_W_J1),
     "<< /Ascent 752 /CapHeight 737 /Descent -221 /StemV 114 /FontBBox [-92 -250 1010 922] "
     "/ItalicAngle 0 /Flags 4 /XHeight 553 /Style << /Panose <0801020b0600000000000000> >> >>"},
    {"HeiseiMin-W3-Acro", CID_FONT("Japan1", "2", CID_W_J1),
     "<< /Ascent 723 /CapHeight 709 /Descent -241 /StemV 69 /FontBBox [-123 -257 1001 910] "
     "/ItalicAngle 0 /Flags 6 /XHeight 450 /Style << /Panose <010502020400000000000000> >> >>"},
    {"HYGoThic-Medium-Acro", CID_FONT("Korea1", "1", CID_W_K),
     "<< /Ascent 752 /CapHeight 737 /Descent -271 /StemV 58 /FontBBox [-6 -145 1003 880] "
     "/ItalicAngle 0 /Flags 4 /XHeight 553 /Style << /Panose <000001000600000000000000> >> >>"},
    {"HYSMyeongJo-Medium-Acro", CID_FONT("Korea1", "1", CID_W_K),
     "<< /Ascent 752 /CapHeight 737 /Descent -271 /StemV 58 /FontBBox [-0 -148 1001 880] "
     "/ItalicAngle 0 /Flags 6 /XHeight 553 /Style << /Panose <000000000600000000000000> >> >>"},
    {"MSungStd-Light-Acro", CID_FONT("CNS1", "4", CID_W_C),
     "<< /Ascent 880 /CapHeight 662 /Descent -120 /StemV 54 /FontBBox [-160 -249 1015 1071] "
     "/ItalicAngle 0 /Flags 6 /Style << /Panose <000000000400000000000000> >> >>"},
    {"STSongStd-Light-Acro", CID_FONT("GB1", "4", CID_W_G),
     "<< /Ascent 880 /CapHeight 626 /Descent -120 /StemV 44 /FontBBox [-134 -254 1001 905] "
     "/ItalicAngle 0 /Flags 6 /Style << /Panose <000000000400000000000000> >> >>"},
    {"HYSMyeongJoStd-Medium-Acro", CID_FONT("Korea1", "2", CID_W_K),
     "<< /Ascent 880 /CapHeight 720 /Descent -120 /StemV 60 /FontBBox [-28 -148 1001 880] "
     "/ItalicAngle 0 /Flags 6 /Style << /Panose <000000000600000000000000> >> >>"},
    {"AdobeMingStd-Light-Acro", CID_FONT("CNS1", "4", CID_W_C),
     "<< /Ascent 880 /Descent -120 /StemV 48 /CapHeight 731 /FontBBox [-38 -121 1002 918] "
     "/ItalicAngle 0 /Flags 6 /XHeight 466 /Style << /Panose <000002020300000000000000> >> >>"},
    {"AdobeSongStd-Light-Acro", CID_FONT("GB1", "4", CID_W_G), ADOBESONG_DESC},
    {"KozMinPro-Regular-Acro", CID_FONT("Japan1", "4", CID_W_J2),
     KOZMIN_DESC("740", "[-195 -272 1110 1075]", "502")},
    {"KozGoPro-Medium-Acro", CID_FONT("Japan1", "4", CID_W_J2),
     "<< /Ascent 880 /Descent -120 /StemV 99 /CapHeight 763 /FontBBox [-149 -374 1254 1008] "
     "/ItalicAngle 0 /Flags 4 /XHeight 549 /Style << /Panose <0000020b0700000000000000> >> >>"},
    {"AdobeMyungjoStd-Medium-Acro", CID_FONT("Korea1", "2", CID_W_K),
     "<< /Ascent 880 /Descent -120 /StemV 99 /CapHeight 719 /FontBBox [-28 -148 1001 880] "
     "/ItalicAngle 0 /Flags 6 /XHeight 478 /Style << /Panose <000002020600000000000000> >> >>"},
    {"KozMinProVI-Regular", CID_FONT("Japan1", "6", CID_W_J2),
     KOZMIN_DESC("742", "[-437 -340 1144 1317]", "503")},
    {"AdobeHeitiStd-Regular", CID_FONT("GB1", "4", CID_W_G), ADOBESONG_DESC},
};
