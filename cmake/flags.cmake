# Compiler and linker flags shared by every target.
add_compile_options(-Wall -Wextra)
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a batch every source file is an included one, and g++ then warns about a class of a
  # source file with a member whose type is local to that file as if it were in a header.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

if(WIN32)
  # One self-contained executable: libstdc++, libgcc and winpthreads linked in.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX)
  # Without futexes, libstdc++ 12's atomic wait can lose a wake-up (it checks the value
  # before taking the lock that the notifier never takes). std::stop_callback waits that
  # way for a callback running on another thread, so a stop racing with the end of a wait
  # could hang a thread forever. This makes std::counting_semaphore, and with it the stop
  # state, use winpthreads' semaphores instead. Nothing of ours calls std::atomic::wait.
  add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
  # Asio waits on its select reactor rather than on I/O completion ports. Under Wine, a
  # TLS connection with a read and a write outstanding at once stalls now and then on
  # completion ports (never natively, never with the reactor), and the program only ever
  # has a handful of sockets, which the reactor serves just as well.
  add_compile_definitions(BOOST_ASIO_DISABLE_IOCP=1)
  # The shipped program is built for size (about 0.8 MB less than -O3); the libraries from
  # windeps keep their own optimisation. With -Os, g++ 12 emits the C++23 inline
  # std::type_info::operator== out of line in a few translation units (where it does not
  # inline shared_ptr's deleter lookup), and that copy clashes with the out-of-line one in
  # the static libstdc++ (GCC bug 110572, fixed in GCC 13.3 by making it always inline).
  # The two are the same function, so the link keeps the first. Every other duplicate of
  # ours is still caught: the native build links the same sources without this switch.
  # Link-time optimisation was tried as well and makes the mingw g++ 12 crash (an internal
  # compiler error in Asio's code).
  add_compile_options($<$<CONFIG:Release>:-Os>)
  add_link_options($<$<CONFIG:Release>:LINKER:--allow-multiple-definition>)
endif()

if(OV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(NOT WIN32 AND (OV_SANITIZE OR OV_FUZZ))
  # The test trees are large on disk (a test program of the sanitizer build was 160 MB), and
  # a CI machine may have only a few GB to spare. Their programs are linked at a fixed
  # address: as position-independent executables they carried a run-time relocation for
  # each of the sanitizers' per-check records, a quarter of each file. Their debug
  # information is compressed (the sanitizers' reports and gdb read it as before), and their
  # static libraries are thin archives that name the object files instead of copying them.
  # Together this halves the trees.
  add_compile_options(-gz)
  add_link_options(-gz -no-pie)
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()

if(OV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the fuzz targets need clang")
  endif()
  # The preset builds at -O1 with line tables only: the targets run a few thousand inputs in
  # the test command, and this compiles in about two thirds of the time of -O2 -g.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(OV_FUZZING=1)
  # libstdc++ 12 offers std::expected only to a compiler that reports C++20 concepts in full
  # (conditionally trivial special members). Clang 16 implements them but still reports the
  # older value, so it is raised here.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)
endif()
