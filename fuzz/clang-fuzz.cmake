# Toolchain of the fuzz build (scripts/fuzz): clang 14 for everything, every object compiled
# with libFuzzer's coverage hooks and ASan+UBSan, so the module libraries the fuzz targets
# link are instrumented like the targets themselves. Use it with -DZRSO_BUILD_FUZZ=ON.
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)

set(ZRSO_FUZZ_COMPILE_FLAGS
    "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
set(CMAKE_C_FLAGS_INIT "${ZRSO_FUZZ_COMPILE_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ZRSO_FUZZ_COMPILE_FLAGS}")
# Anything else the build links (the plug-in, zrso-host, tests) gets the sanitizer runtimes;
# only the fuzz targets link libFuzzer itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fsanitize=address,undefined")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fsanitize=address,undefined")
