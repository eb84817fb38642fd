# Turns a binary file into a C++ initialiser list ("0x12, 0x34, ...") for #include.
# cmake -DINPUT=file.bin -DOUTPUT=file.inc -P embed_bytes.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${hex}")
file(WRITE "${OUTPUT}" "${bytes}\n")
