#!/usr/bin/env bash
# Memory check of the error paths: runs each path of errpaths.R (errors
# provoked on purpose, and the successful paths) in its own R process under
# valgrind memcheck (--leak-check=full, paths in parallel) and prints, per
# path, the error caught and the bytes definitely and indirectly lost at
# exit, also as the difference from the idle path (R and the packages
# loaded, nothing run).  Fails when a path leaves the session unusable, when
# memcheck reports an error, or when a path loses more than the idle one.
#
# The package is built as for make check-memory (tools/memcheck/Makevars)
# into .rlib-memcheck, unless LIB names a library that holds a build of the
# package already (to measure another build with the same paths).  Logs in
# $OUT (default .memcheck-errpaths/).  JOBS sets the parallelism.
set -u
cd "$(dirname "$0")/../.."
ROOT=$PWD
OUT=${OUT:-$ROOT/.memcheck-errpaths}
JOBS=${JOBS:-$(nproc)}
R=${R:-R}
if ! command -v valgrind >/dev/null 2>&1; then
    echo "memcheck: valgrind is needed (Debian: apt-get install --no-install-recommends valgrind)"
    exit 1
fi
rm -rf "$OUT"
mkdir -p "$OUT"
start=$(date +%s)
if [ -z "${LIB:-}" ]; then
    LIB=$ROOT/.rlib-memcheck
    mkdir -p "$LIB"
    R_MAKEVARS_USER=$ROOT/tools/memcheck/Makevars \
        "$R" CMD INSTALL --no-multiarch --preclean --clean -l "$LIB" . > "$OUT/install.log" 2>&1 ||
        { cat "$OUT/install.log"; echo "memcheck: the build failed"; exit 1; }
fi
# the fault injector (not part of the package)
cp tools/memcheck/inject.c "$OUT/"
(cd "$OUT" && PKG_CPPFLAGS="-I$("$R"script -e 'cat(system.file("include", package = "Matrix"))')" \
    "$R" CMD SHLIB inject.c > inject.log 2>&1) ||
    { cat "$OUT/inject.log"; echo "memcheck: the injector did not build"; exit 1; }
INJ=$OUT/inject.so

paths=$(R_LIBS=$LIB "$R"script tools/memcheck/errpaths.R list "$INJ")
export ROOT LIB OUT R INJ
run_one() {
    p=$1
    R_LIBS=$LIB UBSAN_OPTIONS=print_stacktrace=1:log_path=$OUT/$p.ubsan \
        "$R" -d "valgrind --tool=memcheck --leak-check=full \
            --show-leak-kinds=definite,indirect --errors-for-leak-kinds=none \
            --num-callers=40 \
            --suppressions=$ROOT/tools/memcheck/R.supp \
            --log-file=$OUT/$p.vg" \
        --vanilla --no-echo -f "$ROOT/tools/memcheck/errpaths.R" \
        --args "$p" "$INJ" > "$OUT/$p.out" 2>&1
    echo $? > "$OUT/$p.status"
}
export -f run_one
printf '%s\n' $paths | xargs -P "$JOBS" -I{} bash -c 'run_one {}'

lost() {   # bytes of the kind ($2: definitely, indirectly) in log $1
    v=$(sed -n "s/.*$2 lost: \([0-9,]*\) bytes.*/\1/p" "$1" | tail -n 1 | tr -d ,)
    echo "${v:-0}"
}
base_def=$(lost "$OUT/idle.vg" definitely)
base_ind=$(lost "$OUT/idle.vg" indirectly)
bad=0
printf '%-24s %10s %10s %10s %10s  %s\n' path definitely indirectly "+def" "+ind" "error caught"
for p in $paths; do
    st=$(cat "$OUT/$p.status" 2>/dev/null || echo 99)
    errs=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$OUT/$p.vg" | tail -n 1)
    def=$(lost "$OUT/$p.vg" definitely)
    ind=$(lost "$OUT/$p.vg" indirectly)
    msg=$(sed -n "s/^$p: //p" "$OUT/$p.out" | cut -c 1-70)
    printf '%-24s %10s %10s %10s %10s  %s\n' "$p" "$def" "$ind" \
        $((def - base_def)) $((ind - base_ind)) "${msg:-?}"
    if [ "$st" != 0 ] || ! grep -q "^session usable" "$OUT/$p.out" ||
       [ "${errs:-1}" != 0 ] || [ $((def - base_def)) -gt 0 ] ||
       [ $((ind - base_ind)) -gt 0 ]; then
        bad=1
        echo "  see $OUT/$p.vg, $OUT/$p.out (exit $st, memcheck errors ${errs:-?})"
    fi
done
echo "memcheck (error paths): $(( $(date +%s) - start )) s"
if [ "$bad" != 0 ]; then echo "memcheck (error paths): FAILED"; exit 1; fi
echo "memcheck (error paths): clean"
