#!/bin/sh
# Usage: functional_test.sh RUN6502 DATA_DIR
# Runs Klaus Dormann's 6502 functional test (image loaded at $0000, started at $0400). The test
# passes when the program traps itself at $3469; CTest matches that in the output. Exits 77 (the
# CTest skip code) when the shared data is absent.
image="$2/6502_functional_test.bin"
if [ ! -r "$image" ]; then
    echo "shared test data not found at $image (it sits beside the repository on the project's machines); skipping"
    exit 77
fi
exec "$1" "$image" 0000 0400
