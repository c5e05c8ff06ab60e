# The MinGW-w64 cross-build (preset windows-mingw). The compiled libraries (libcurl with Schannel,
# SQLite and SQLiteCpp, OpenSSL) come from the prefix that scripts/mingw-deps.sh builds
# (BS2V_MINGW_PREFIX, see cmake/toolchain-mingw64.cmake), cpp-httplib's header too; the other
# header-only ones from the host,
# through a folder of links that lets no other host header reach the Windows compiler; GoogleTest
# from Debian's source package.

set(bs2v_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${bs2v_host_headers})
foreach(entry rapidjson date CLI boost)
  set(host /usr/include/${entry})
  if(NOT EXISTS ${host})
    message(FATAL_ERROR "${host} not found: the cross-build takes the header-only libraries from the host "
                        "(Debian: rapidjson-dev libhowardhinnant-date-dev libcli11-dev libboost-dev)")
  endif()
  if(NOT EXISTS ${bs2v_host_headers}/${entry})
    file(CREATE_LINK ${host} ${bs2v_host_headers}/${entry} SYMBOLIC)
  endif()
endforeach()

function(bs2v_host_header_target name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${bs2v_host_headers})
endfunction()
bs2v_host_header_target(rapidjson_headers)
bs2v_host_header_target(date::date)
bs2v_host_header_target(CLI11::CLI11)
bs2v_host_header_target(Boost::boost)
# Asio's sockets.
set_property(TARGET Boost::boost PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
# The Windows 10 API level that cpp-httplib and Asio ask for (MinGW-w64's own default), for every
# file alike: a precompiled header serves only files compiled with the same macros.
add_compile_definitions(_WIN32_WINNT=0x0A00)
# cpp-httplib as a single header: from the prefix (Debian's package ships it split).
if(NOT EXISTS ${BS2V_MINGW_PREFIX}/include/httplib.h)
  message(FATAL_ERROR "${BS2V_MINGW_PREFIX}/include/httplib.h not found: run scripts/mingw-deps.sh")
endif()
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED GLOBAL)
set_property(TARGET PkgConfig::HTTPLIB PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${BS2V_MINGW_PREFIX}/include)
set_property(TARGET PkgConfig::HTTPLIB PROPERTY INTERFACE_LINK_LIBRARIES ws2_32)

find_package(CURL CONFIG REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(Threads REQUIRED)
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
# The static OpenSSL needs the system's socket and certificate libraries.
foreach(t OpenSSL::Crypto OpenSSL::SSL)
  set_property(TARGET ${t} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32)
endforeach()

if(BS2V_BUILD_SETTINGS)
  # The settings program: Qt from BS2V_MINGW_QT_PREFIX, with the host's Qt tools (moc, rcc, uic)
  # of the same version.
  if(NOT BS2V_MINGW_QT_PREFIX)
    message(FATAL_ERROR "BS2V_BUILD_SETTINGS needs BS2V_MINGW_QT_PREFIX: run scripts/mingw-deps.sh --qt")
  endif()
  set(QT_HOST_PATH /usr CACHE PATH "The host's Qt, for its tools")
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "The host Qt's CMake packages")
  list(APPEND CMAKE_PREFIX_PATH ${BS2V_MINGW_QT_PREFIX})
endif()

# A static Qt links its plugins into the program: the Windows platform and, for the tests, the
# offscreen one.
function(bs2v_qt_plugins target)
  # The plugin targets are imported per directory, with Qt6Gui.
  find_package(Qt6 COMPONENTS Gui QUIET)
  if(TARGET Qt6::QOffscreenIntegrationPlugin)
    qt_import_plugins(${target} INCLUDE Qt6::QWindowsIntegrationPlugin Qt6::QOffscreenIntegrationPlugin)
  endif()
endfunction()

if(BS2V_BUILD_TESTS)
  # GoogleTest is not packaged for MinGW: built from Debian's source package (googletest), with
  # its own warning settings rather than ours.
  set(BS2V_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
  if(NOT EXISTS ${BS2V_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${BS2V_GOOGLETEST_SOURCE} (Debian: googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  get_directory_property(bs2v_saved_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  add_subdirectory(${BS2V_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${bs2v_saved_options}")
  set(GTest_FOUND TRUE)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(WARNING "No Wine found: the test programs build, but ctest cannot run them (Debian: wine64, wine)")
  endif()
endif()
