#!/usr/bin/env bash
# Memory check of the whole test suite: builds the package with debug
# information and the undefined-behaviour sanitizer into a library of its
# own, runs every test file in its own R process under valgrind memcheck
# (files in parallel), and fails when
#  - a test fails or an R process dies (undefined behaviour aborts it),
#  - memcheck reports any error (invalid read or write, use of
#    uninitialised memory, invalid free, ...), or
#  - a block is definitely lost whose allocation stack passes through the
#    package's library.
# Logs are kept in $OUT (default .memcheck/).  JOBS sets the parallelism.
set -u
cd "$(dirname "$0")/../.."
ROOT=$PWD
LIB=$ROOT/.rlib-memcheck
OUT=${OUT:-$ROOT/.memcheck}
JOBS=${JOBS:-$(nproc)}
R=${R:-R}
if ! command -v valgrind >/dev/null 2>&1; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        (apt-get update -qq && apt-get install -y -qq --no-install-recommends valgrind) >/dev/null 2>&1
    fi
    command -v valgrind >/dev/null 2>&1 ||
        { echo "memcheck: valgrind is needed (Debian: apt-get install --no-install-recommends valgrind)"; exit 1; }
fi
rm -rf "$OUT"
mkdir -p "$LIB" "$OUT"
start=$(date +%s)

R_MAKEVARS_USER=$ROOT/tools/memcheck/Makevars \
    "$R" CMD INSTALL --no-multiarch --preclean --clean -l "$LIB" . > "$OUT/install.log" 2>&1 ||
    { cat "$OUT/install.log"; echo "memcheck: the sanitized build failed"; exit 1; }

files=$(cd tests/testthat && ls test-*.R | sed -e 's/^test-//' -e 's/\.R$//')
export ROOT LIB OUT R
run_one() {
    f=$1
    RUVO_MEMCHECK=1 R_LIBS=$LIB UBSAN_OPTIONS=print_stacktrace=1:log_path=$OUT/$f.ubsan \
        "$R" -d "valgrind --tool=memcheck --leak-check=full \
            --show-leak-kinds=definite --errors-for-leak-kinds=none \
            --num-callers=40 \
            --suppressions=$ROOT/tools/memcheck/R.supp \
            --log-file=$OUT/$f.vg" \
        --vanilla --no-echo -f "$ROOT/tools/memcheck/run-file.R" \
        --args "^$f\$" > "$OUT/$f.out" 2>&1
    echo $? > "$OUT/$f.status"
}
export -f run_one
printf '%s\n' $files | xargs -P "$JOBS" -I{} bash -c 'run_one {}'

bad=0
# the package's source files, as valgrind names them in a stack
srcs=$(cd src && ls *.cpp | sed 's/\.cpp$//' | paste -sd '|' -)
for f in $files; do
    st=$(cat "$OUT/$f.status" 2>/dev/null || echo 99)
    errs=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$OUT/$f.vg" | tail -n 1)
    errs=${errs:-unknown}
    # definitely lost blocks allocated through the package's library
    lost=$(awk -v lib="$LIB/ruvo/libs/ruvo.so" -v src="\\((${srcs})\\.cpp:[0-9]+\\)" '
        /definitely lost in loss record/ { rec = 1; hit = 0; next }
        rec && /^==[0-9]+== *$/ { if (hit) n++; rec = 0; next }
        rec && (index($0, lib) || $0 ~ src) { hit = 1 }
        END { print n + 0 }' "$OUT/$f.vg")
    ub=$(cat "$OUT/$f.ubsan".* 2>/dev/null | grep -c "runtime error")
    printf '%-14s exit %-3s memcheck errors %-8s leaks (library) %-3s UB %s\n' \
        "$f" "$st" "$errs" "$lost" "$ub"
    if [ "$st" != 0 ] || [ "$errs" != 0 ] || [ "$lost" != 0 ] || [ "$ub" != 0 ]; then
        bad=1
        echo "  see $OUT/$f.vg, $OUT/$f.out"
    fi
done
echo "memcheck: $(( $(date +%s) - start )) s"
if [ "$bad" != 0 ]; then echo "memcheck: FAILED"; exit 1; fi
echo "memcheck: clean"
