#!/usr/bin/env bash
# man_pages_test: every manual page under man/ renders without a warning (groff -t -ww, and man -l
# where man is installed), has a NAME line that whatis can read, and names in SEE ALSO and in
# the text only pages of this tree that exist (a page's own file or a name its NAME line lists,
# which the install links to it); each declaration that the SYNOPSIS of a page of section 3
# shows is one of zt_runtime.h, as the header writes it (comments and spacing aside).
#
#   man_pages_test.sh <man-dir> <zt_runtime.h>
#
# Exit status 0 passed, 1 failed, 77 skipped (groff is not installed).
set -u
man_dir=$1 header=$2
command -v groff >/dev/null 2>&1 || { echo "skipped: groff is not installed"; exit 77; }
work=$(mktemp -d /tmp/zt_man_XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# The names a page stands for: its file's name and those of its NAME line.
names_of() {
  local page=$1 base
  base=$(basename "$page"); echo "${base%.*}"
  sed -n '/^\.SH NAME/{n;p;q}' "$page" | sed 's/ *\\-.*//; s/\\f[BIRP]//g; s/,/ /g' | tr -s ' ' '\n' | sed '/^$/d'
}

pages=("$man_dir"/*.[1-9])
[ -e "${pages[0]}" ] || { echo "FAILED: no manual pages in $man_dir"; exit 1; }
: >"$work/known"
for page in "${pages[@]}"; do
  section=${page##*.}
  names_of "$page" | sed "s/\$/($section)/" >>"$work/known"
done

# man -l as man-db has it (its --warnings passes groff's warnings on)
man_warns=""
command -v man >/dev/null 2>&1 && man --help 2>&1 | grep -q -- '--warnings' && man_warns=1
for page in "${pages[@]}"; do
  name=$(basename "$page")
  # 1. no warning from groff, nor from man
  out=$(groff -t -man -Tutf8 -ww -z "$page" 2>&1)
  [ -z "$out" ] || fail "$name: groff warns: $out"
  if [ -n "$man_warns" ]; then
    out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$out" ] || fail "$name: man -l warns: $out"
  fi
  # 2. a NAME line of the form "name, name \- what it is"
  line=$(sed -n '/^\.SH NAME/{n;p;q}' "$page")
  case "$line" in
    *' \- '?*) ;;
    *) fail "$name: the line after .SH NAME is not \"name \\- description\": $line" ;;
  esac
  if command -v lexgrog >/dev/null 2>&1; then
    lexgrog "$page" >/dev/null 2>&1 || fail "$name: whatis cannot read its NAME section"
  fi
  # 3. references to pages of this tree: zt*, rx*, kiv*, ztr* names with a section
  grep -o '\(\.BR \|\\fB\)\(zt\|rx\|kiv\)[a-z0-9_]* \?\\\?f\?[RP]\?(\?[1-9])\?' "$page" |
    sed 's/^\.BR //; s/^\\fB//; s/\\f[RP]//; s/ //g' | grep '([1-9])$' | sort -u |
    while read -r ref; do
      grep -qxF "$ref" "$work/known" || echo "$ref"
    done >"$work/missing"
  [ -s "$work/missing" ] && fail "$name: refers to pages that do not exist: $(tr '\n' ' ' <"$work/missing")"
done

# 4. the declarations of each SYNOPSIS of section 3, as zt_runtime.h has them
norm() { tr -s ' \t\n' ' ' | sed 's/ *\([(),;*]\) */\1/g; s/\*\([A-Za-z_]\)/* \1/g; s/^ //; s/ $//'; }
perl -0777 -pe 's{/\*.*?\*/}{ }gs; s{//[^\n]*}{}g; s{^#[^\n]*}{}mg' "$header" | norm >"$work/header"
for page in "$man_dir"/*.3; do
  name=$(basename "$page")
  groff -man -Tascii -P-cbou "$page" 2>/dev/null |
    awk '/^SYNOPSIS/ { on = 1; next } /^[A-Z]/ { on = 0 } on' | grep -v '^ *#' | tr '\n' ' ' |
    tr ';' '\n' | sed '$d' >"$work/decls"
  while IFS= read -r decl; do
    d=$(printf '%s;' "$decl" | norm)
    [ "$d" = ";" ] && continue
    grep -qF -- "$d" "$work/header" || fail "$name: the SYNOPSIS shows \"$d\", which zt_runtime.h does not declare so"
  done <"$work/decls"
done

[ "$failed" -eq 0 ] && echo "ok: ${#pages[@]} manual pages"
exit "$failed"
