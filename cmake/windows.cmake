# The Windows build (cross-compiled with cmake/mingw-w64.cmake): the libraries
# come as static archives from the folder scripts/setup --windows fills
# (VERIMO_WIN_DEPS), each wrapped here in the imported target the Linux build
# gets from find_package, so the subsystems' own CMakeLists.txt files serve
# both builds.
if(NOT DEFINED VERIMO_WIN_DEPS)
  set(VERIMO_WIN_DEPS "$ENV{VERIMO_WIN_DEPS}")
endif()
if(NOT VERIMO_WIN_DEPS OR NOT EXISTS "${VERIMO_WIN_DEPS}/.stamp")
  message(FATAL_ERROR "The Windows libraries are missing: run bash scripts/setup --windows and set VERIMO_WIN_DEPS")
endif()
set(VERIMO_WIN_DEPS "${VERIMO_WIN_DEPS}" CACHE PATH "Folder of the cross-built libraries")
set(VERIMO_WIN_LIB "${VERIMO_WIN_DEPS}/lib")

function(verimo_win_lib target)
  cmake_parse_arguments(L "" "" "FILES;LINK;DEFINES" ${ARGN})
  if(L_FILES)
    add_library(${target} STATIC IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${VERIMO_WIN_LIB}/${L_FILES}")
  else()
    add_library(${target} INTERFACE IMPORTED GLOBAL)
  endif()
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${VERIMO_WIN_DEPS}/include"
    INTERFACE_LINK_LIBRARIES "${L_LINK}"
    INTERFACE_COMPILE_DEFINITIONS "${L_DEFINES}")
endfunction()

find_package(Threads REQUIRED)
verimo_win_lib(ZLIB::ZLIB FILES libz.a)
verimo_win_lib(OpenSSL::Crypto FILES libcrypto.a LINK "ws2_32;crypt32;bcrypt;user32;advapi32")
verimo_win_lib(OpenSSL::SSL FILES libssl.a LINK OpenSSL::Crypto)
verimo_win_lib(CURL::libcurl FILES libcurl.a LINK "OpenSSL::SSL;ZLIB::ZLIB;ws2_32;crypt32;bcrypt;wldap32;iphlpapi"
               DEFINES CURL_STATICLIB)
verimo_win_lib(PNG::PNG FILES libpng16.a LINK ZLIB::ZLIB)
verimo_win_lib(JPEG::JPEG FILES libjpeg.a)
verimo_win_lib(GIF::GIF FILES libgif.a)
verimo_win_lib(SQLite::SQLite3 FILES libsqlite3.a)
verimo_win_lib(PkgConfig::UTF8PROC FILES libutf8proc.a DEFINES UTF8PROC_STATIC)
verimo_win_lib(PkgConfig::LIBZIP FILES libzip.a LINK "ZLIB::ZLIB;bcrypt")
verimo_win_lib(nlohmann_json::nlohmann_json)
# cpp-httplib's single header, as the test programs' various names for it.
foreach(name HTTPLIB VERIMO_HTTPLIB VERIMO_NET_HTTPLIB VERIMO_SEALSERVER_TEST_HTTPLIB)
  verimo_win_lib(PkgConfig::${name} LINK "ws2_32;crypt32")
endforeach()
# The subsystems ask pkg-config for these by name; here they exist already.
function(pkg_check_modules)
endfunction()
set(HTTPLIB_INCLUDE_DIR "${VERIMO_WIN_DEPS}/include")
verimo_win_lib(GTest::gtest FILES libgtest.a LINK Threads::Threads)
verimo_win_lib(GTest::gtest_main FILES libgtest_main.a LINK GTest::gtest)
verimo_win_lib(GTest::gmock FILES libgmock.a LINK GTest::gtest)

# Files opened by the C runtime are binary (no line-end translation), as on
# Linux; the POSIX names of the runtime's thread-safe time calls exist.
add_link_options(/usr/x86_64-w64-mingw32/lib/binmode.o)
# utf8proc is linked statically also where its header comes in through the store.
add_compile_definitions(UTF8PROC_STATIC _POSIX_THREAD_SAFE_FUNCTIONS=200112L WIN32_LEAN_AND_MEAN NOMINMAX
                        _WIN32_WINNT=0x0602 UNICODE _UNICODE)

enable_testing()
include(GoogleTest)
include(cmake/embed.cmake)

# The manifest and version resources of every executable (the UTF-8 code page
# makes narrow paths and std::filesystem agree, also in the test programs).
set(VERIMO_WIN_RES ${PROJECT_SOURCE_DIR}/packaging/windows)
configure_file(${VERIMO_WIN_RES}/verimo.rc.in ${CMAKE_BINARY_DIR}/verimo.rc @ONLY)
set(VERIMO_ICO_PNGS)
foreach(size 16 20 24 32 40 48 64 96 128 256)
  list(APPEND VERIMO_ICO_PNGS ${PROJECT_SOURCE_DIR}/assets/icon/verimo-${size}.png)
endforeach()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/verimo.ico
  COMMAND Python3::Interpreter ${VERIMO_WIN_RES}/make-ico.py ${CMAKE_BINARY_DIR}/verimo.ico ${VERIMO_ICO_PNGS}
  DEPENDS ${VERIMO_WIN_RES}/make-ico.py ${VERIMO_ICO_PNGS} COMMENT "Joining the icon images")
set_source_files_properties(${CMAKE_BINARY_DIR}/verimo.rc PROPERTIES
  OBJECT_DEPENDS "${CMAKE_BINARY_DIR}/verimo.ico;${VERIMO_WIN_RES}/verimo.manifest")
set_source_files_properties(${VERIMO_WIN_RES}/manifest.rc PROPERTIES OBJECT_DEPENDS ${VERIMO_WIN_RES}/verimo.manifest)
add_custom_target(verimo_ico DEPENDS ${CMAKE_BINARY_DIR}/verimo.ico)
add_library(verimo_win_manifest OBJECT ${VERIMO_WIN_RES}/manifest.rc)
add_library(verimo_win_resources OBJECT ${CMAKE_BINARY_DIR}/verimo.rc)
target_include_directories(verimo_win_resources PRIVATE ${VERIMO_WIN_RES} ${PROJECT_SOURCE_DIR}/assets/icon)
target_include_directories(verimo_win_manifest PRIVATE ${VERIMO_WIN_RES})
add_dependencies(verimo_win_resources verimo_ico)

set(VERIMO_WIN_SUBSYSTEMS base platform core wire api i18n imaging pdf qr net store app ui cmd)
foreach(sub IN LISTS VERIMO_WIN_SUBSYSTEMS)
  add_subdirectory(src/${sub})
endforeach()

# Test programs run under Wine on Linux (scripts/windows/test), discovered
# when ctest runs, so building needs no Wine.
find_program(VERIMO_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT VERIMO_WINE)
  find_program(VERIMO_WINE NAMES wine64 wine)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${VERIMO_WINE})
function(verimo_test name)
  # EXCLUDE: tests of the shared sources that need Linux (its time zone
  # rules, its tools), as a gtest filter.
  cmake_parse_arguments(T "" "EXCLUDE" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES} $<TARGET_OBJECTS:verimo_win_manifest>)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE VERIMO_BIN_DIR="${CMAKE_BINARY_DIR}" VERIMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(filter)
  if(T_EXCLUDE)
    set(filter TEST_FILTER "-${T_EXCLUDE}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 ${filter} PROPERTIES TIMEOUT 300)
endfunction()

set(VERIMO_WIN_TEST_DIRS testutil windows)
foreach(dir IN LISTS VERIMO_WIN_TEST_DIRS)
  add_subdirectory(tests/${dir})
endforeach()
# Test helpers that drive Linux programs are left out of this build.
foreach(helper verimo_testutil_tsa)
  if(TARGET ${helper})
    set_target_properties(${helper} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endforeach()

# The program itself: a windowed executable that attaches to the console of
# the command line that started it; only system DLLs are imported.
set_target_properties(verimo PROPERTIES OUTPUT_NAME Verimo WIN32_EXECUTABLE TRUE)
target_sources(verimo PRIVATE $<TARGET_OBJECTS:verimo_win_resources>)
target_link_options(verimo PRIVATE -static)
