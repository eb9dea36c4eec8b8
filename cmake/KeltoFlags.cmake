# Every target links kelto_flags; nothing is set directory-wide.
add_library(kelto_flags INTERFACE)
target_compile_options(kelto_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # QCoro's headers trip this one on g++ 12 without any fault of ours.
  target_compile_options(kelto_flags INTERFACE -Wno-mismatched-new-delete)
endif()
if(KELTO_WERROR)
  target_compile_options(kelto_flags INTERFACE -Werror)
endif()
target_compile_definitions(kelto_flags INTERFACE QT_NO_KEYWORDS)
# lld links the test binaries, each carrying the whole core, several times faster than ld.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KELTO_HAVE_LLD)
if(KELTO_HAVE_LLD)
  target_link_options(kelto_flags INTERFACE -fuse-ld=lld)
endif()
if(KELTO_SANITIZE)
  # UBSan without its null and alignment checks, which at -O0 add a check to nearly every load
  # and store and made a quarter of this build's compile time. A load through a null pointer
  # stops under ASan anyway, with the stack, and no code of ours reads a wider type from a byte
  # buffer through a cast (bytes go through memcpy or Qt's endian helpers); x86-64 reads
  # unaligned data without fault besides.
  target_compile_options(kelto_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                         -fno-sanitize=null,alignment -fno-sanitize-recover=undefined)
  target_link_options(kelto_flags INTERFACE -fsanitize=address,undefined)
endif()
if(KELTO_FUZZ)
  # UBSan as in the sanitizer build, without its function-type check: clang 14 cannot emit
  # coroutine frames with that check beside the fuzzer's instrumentation ("Cannot represent a
  # difference across sections"). Undefined behaviour stops the run like a crash.
  target_compile_options(kelto_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(kelto_flags INTERFACE -fsanitize=address,undefined)
endif()
