#!/usr/bin/env bash
# The flat TeX support directory holds what the engines look for by base name,
# the generated files Debian would make at install time, and an index that
# lists exactly the directory's files.
set -euo pipefail
dir=${ORVANITE_TEXDATA:-}
[ -n "$dir" ] && [ -d "$dir" ] || { echo "ORVANITE_TEXDATA is not set; skipped"; exit 77; }
index=${dir%/}.index
status=0
for name in latex.ltx article.cls plain.bst alpha.bst plainnat.bst xelatex.ini \
            lmroman10-regular.otf latinmodern-math.otf cmr10.tfm tex-text.tec \
            pdftex.map language.dat language.def sfrm1000.pfb \
            ngerman.ldf french.ldf t2aenc.def lgrenc.def biblatex.sty IEEEtran.cls t3enc.def \
            pstricks.sty skak.sty reledmac.sty hyph-quote-fr.tex; do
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
# Trees that must never be laid out.
for name in latex-dev.ltx mkiv.lua platex.ltx; do
  [ ! -e "$dir/$name" ] || { echo "unexpected: $name"; status=1; }
done
diff <(ls -A "$dir" | grep -v '^\.fetch-tex-data-stamp$' | sort) <(sort "$index") >/dev/null \
  || { echo "index does not list exactly the directory's files"; status=1; }
[ "$status" = 0 ] && echo "texdata layout: ok"
exit "$status"
