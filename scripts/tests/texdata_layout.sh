#!/usr/bin/env bash
# The flat TeX support directory holds what the engines look for by base name,
# the generated files Debian would make at install time, and an index that
# lists exactly the directory's files, and the tree paths of the TeX files so
# that a name with a folder finds its file. ORVANITE_TEXDATA is laid out
# without the large font collection; ORVANITE_TEXDATA_FULL, when set, is the
# default layout, which holds the collection and the fonts Debian ships apart
# from it. Each set has a folder of its own, which its stamp names.
set -euo pipefail
[ -n "${ORVANITE_TEXDATA:-}" ] && [ -d "$ORVANITE_TEXDATA" ] || { echo "ORVANITE_TEXDATA is not set; skipped"; exit 77; }
status=0
check() {
dir=$1
set=$2
index=${dir%/}.index
read -r _ laid_out < "$dir/.fetch-tex-data-stamp" || laid_out=
[ "$laid_out" = "$set" ] || { echo "$dir holds the package set '$laid_out', not '$set'"; status=1; }
# A name with a folder ends one of the tree paths of its base name.
grep -qx 'han56.pgf tex/latex/pgfornament-han/han/han56.pgf' "$dir/.fetch-tex-data-paths" \
  || { echo "no tree path for han56.pgf"; status=1; }
grep -qx 'article.cls tex/latex/base/article.cls' "$dir/.fetch-tex-data-paths" \
  || { echo "no tree path for article.cls"; status=1; }
for name in latex.ltx article.cls plain.bst alpha.bst plainnat.bst xelatex.ini \
            lmroman10-regular.otf latinmodern-math.otf cmr10.tfm tex-text.tec \
            pdftex.map language.dat language.def sfrm1000.pfb \
            ngerman.ldf french.ldf t2aenc.def lgrenc.def biblatex.sty IEEEtran.cls t3enc.def \
            pstricks.sty skak.sty reledmac.sty hyph-quote-fr.tex preview.sty; do
  if [ ! -s "$dir/$name" ]; then echo "missing or empty: $name"; status=1; fi
done
# The generated pattern list names the US patterns and the packaged English variants.
grep -q '^usenglishmax loadhyph-en-us.tex' "$dir/language.dat" || { echo "language.dat lacks usenglishmax"; status=1; }
grep -q '^=british' "$dir/language.dat" || { echo "language.dat lacks synonyms"; status=1; }
grep -q '\\addlanguage{ukenglish}{loadhyph-en-gb.tex}' "$dir/language.def" || { echo "language.def lacks ukenglish"; status=1; }
# Every language of the packages is in the list, with the loader its patterns need.
grep -q '^ngerman loadhyph-de-1996.tex' "$dir/language.dat" || { echo "language.dat lacks ngerman"; status=1; }
grep -q '^=francais' "$dir/language.dat" || { echo "language.dat lacks French synonyms"; status=1; }
grep -q '\\addlanguage{russian}{loadhyph-ru.tex}' "$dir/language.def" || { echo "language.def lacks russian"; status=1; }
missing=$(awk '$0 !~ /^[%=]/ && NF >= 2 {print $2}' "$dir/language.dat" | while read -r f; do [ -s "$dir/$f" ] || echo "$f"; done)
[ -z "$missing" ] || { echo "language.dat names missing files: $missing"; status=1; }
# The font map keeps the first entry of a TFM name, and carries cm-super and lmodern entries.
grep -q '^ecrm1000 .*<sfrm1000.pfb' "$dir/pdftex.map" || { echo "pdftex.map lacks cm-super"; status=1; }
grep -q '^ec-lmr10 ' "$dir/pdftex.map" || { echo "pdftex.map lacks lmodern"; status=1; }
# Comment lines (%) and blank lines are no entries.
dups=$(awk '$0 !~ /^[[:space:]]*(%|$)/ {print $1}' "$dir/pdftex.map" | sort | uniq -d | head -3)
[ -z "$dups" ] || { echo "pdftex.map repeats: $dups"; status=1; }
# The faces Debian ships apart that the language packages ask for: Amiri's
# upright faces for Arabic, the GFS Greek, Arphic Chinese, Korean, Thai and
# Myanmar families.
for name in Amiri-Regular.ttf Amiri-Bold.ttf GFSBaskerville.otf GFSPorson.otf bkai00mp.ttf gbsn00lp.ttf \
            UnBatang.ttf batang.ttf Garuda.otf Kinnari.otf TlwgTypewriter.otf Padauk-Regular.ttf; do
  [ -s "$dir/$name" ] || { echo "missing or empty: $name"; status=1; }
done
# Trees that must never be laid out.
for name in latex-dev.ltx mkiv.lua platex.ltx; do
  [ ! -e "$dir/$name" ] || { echo "unexpected: $name"; status=1; }
done
diff <(ls -A "$dir" | grep -v '^\.fetch-tex-data-\(stamp\|paths\)$' | sort) <(sort "$index") >/dev/null \
  || { echo "index does not list exactly the directory's files in $dir"; status=1; }
}
check "$ORVANITE_TEXDATA" no-fonts-extra
if [ -n "${ORVANITE_TEXDATA_FULL:-}" ]; then
  [ -d "$ORVANITE_TEXDATA_FULL" ] || { echo "ORVANITE_TEXDATA_FULL is not a directory"; exit 1; }
  check "$ORVANITE_TEXDATA_FULL" full
  # The collection's macros, metrics, Type 1 and OpenType fonts, and its entries in the font map.
  for name in libertine.sty bera.sty kpfonts.sty roboto.sty EBGaramond-Regular.otf LinBiolinum_R.otf \
              fvsr8r.tfm \
              Caladea-Regular.ttf Carlito-Regular.ttf ClearSans-Regular.ttf Go-Regular.ttf LobsterTwo-Regular.otf \
              CharisSIL-Regular.ttf FontAwesome.otf NotoSerif-Regular.ttf Inter-Regular.otf Lato-Regular.ttf \
              OpenSans-Regular.ttf GFSDidot.otf Asana-Math.otf STIX-Regular.otf; do
    [ -s "$ORVANITE_TEXDATA_FULL/$name" ] || { echo "missing or empty in the collection: $name"; status=1; }
  done
  grep -q '^fvsr8r ' "$ORVANITE_TEXDATA_FULL/pdftex.map" || { echo "pdftex.map lacks bera"; status=1; }
  # Lobster Two's bold italic is a link into fonts-lobster, which fonts-lobstertwo depends on.
  [ -s "$ORVANITE_TEXDATA_FULL/LobsterTwo-BoldItalic.otf" ] || { echo "missing: LobsterTwo-BoldItalic.otf"; status=1; }
fi
[ "$status" = 0 ] && echo "texdata layout: ok"
exit "$status"
