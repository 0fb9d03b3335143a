#!/usr/bin/env bash
# Cross-builds the libraries of the Windows build from Debian's own source
# packages into a folder of their own (static libraries for
# x86_64-w64-mingw32). The folder is reused while the source package versions
# and this script are unchanged; otherwise it is built anew.
#
#   VERIMO_WIN_DEPS   the folder (default: ~/.cache/verimo/win64-deps)
#   VERIMO_WIN_JOBS   parallel compile jobs (default 4: the machine is shared)
#
# The source lists come from a private apt configuration made of the
# machine's own binary entries turned into deb-src entries; the system's
# sources and package lists are never touched, so nothing is left behind.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=${VERIMO_WIN_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/verimo/win64-deps}
jobs=${VERIMO_WIN_JOBS:-4}
host=x86_64-w64-mingw32
packages=(openssl curl sqlite3 libpng1.6 libjpeg-turbo libzip giflib utf8proc cpp-httplib)

work=$(mktemp -d "${TMPDIR:-/tmp}/verimo-win-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Private apt state: deb-src twins of the configured Debian entries.
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
srcs=()
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -q '^Signed-By: .*debian-archive-keyring' "$f" && srcs+=("$f")
done
if [ ${#srcs[@]} -eq 0 ]; then
  echo "setup --windows: no Debian entry in /etc/apt/sources.list.d to take the source packages from" >&2
  exit 1
fi
sed 's/^Types: deb$/Types: deb-src/' "${srcs[@]}" >"$apt_dir/src.sources"
apt_opts=(-o Dir::Etc::SourceParts=/dev/null -o Dir::Etc::SourceList="$apt_dir/src.sources"
  -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" -o APT::Sandbox::User=root -qq)
if ! apt-get "${apt_opts[@]}" update >/dev/null 2>&1; then
  # Without the archive the versions cannot be compared; a folder that was
  # complete once is still a working set of libraries.
  if [ -f "$prefix/.stamp" ]; then
    echo "setup --windows: Debian's source lists cannot be read; keeping the libraries in $prefix"
    exit 0
  fi
  echo "setup --windows: Debian's source lists cannot be read" >&2
  exit 1
fi

# The versions that will be built, plus this script and the toolchain file:
# when they equal the stamp, the folder is current.
key=$( (apt-get "${apt_opts[@]}" source --print-uris "${packages[@]}" | grep -o "'[^']*\.dsc'" | sort
        sha256sum "$0" "$here/../../cmake/mingw-w64.cmake" | cut -d' ' -f1
        dpkg-query -W -f='${Version}\n' g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest nlohmann-json3-dev) | sha256sum | cut -d' ' -f1)
if [ -f "$prefix/.stamp" ] && [ "$(cat "$prefix/.stamp")" = "$key" ]; then
  echo "setup --windows: libraries in $prefix are current"
  exit 0
fi
echo "setup --windows: building the libraries into $prefix"
start=$SECONDS
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"

cd "$work"
apt-get "${apt_opts[@]}" source "${packages[@]}" >/dev/null 2>&1
srcdir() { find "$work" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1; }

export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
cflags="-O2"
toolchain=$here/../../cmake/mingw-w64.cmake
cmake_common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF)
log() { echo "  $1 ($((SECONDS - start)) s)"; }
quiet() { "$@" >"$work/last.log" 2>&1 || { tail -40 "$work/last.log" >&2; exit 1; }; }

# zlib: Debian's cross package; copied in so the folder is complete.
cp /usr/$host/include/zlib.h /usr/$host/include/zconf.h "$prefix/include/"
cp /usr/$host/lib/libz.a "$prefix/lib/"

# OpenSSL (libcrypto and libssl only).
(cd "$(srcdir openssl)" &&
  quiet ./Configure mingw64 no-shared no-tests no-module --prefix="$prefix" --libdir=lib \
    --cross-compile-prefix= CC="$CC" AR="$AR" RANLIB="$RANLIB" &&
  quiet make -j"$jobs" build_libs && quiet make install_dev)
log openssl

# libcurl over OpenSSL (Schannel under Wine accepts unknown authorities).
(cd "$(srcdir curl)" &&
  quiet ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
    --with-openssl="$prefix" --without-schannel --with-zlib="$prefix" --disable-ldap --disable-ldaps \
    --without-libpsl --without-brotli --without-zstd --without-libssh2 --without-nghttp2 \
    --without-librtmp --without-libidn2 --disable-manual --disable-docs --enable-ipv6 \
    CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" LIBS="-lws2_32 -lcrypt32 -lbcrypt" CFLAGS="$cflags" &&
  quiet make -j"$jobs" -C lib && quiet make -C lib install && quiet make -C include install)
log curl

# SQLite: the amalgamation is generated on the build machine (tclsh), then
# compiled for Windows.
(cd "$(srcdir sqlite3)" && mkdir -p host && cd host &&
  quiet env -u CC -u CXX -u AR -u RANLIB ../configure --disable-tcl &&
  quiet make sqlite3.c &&
  quiet $CC $cflags -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_JSON1 -c sqlite3.c -o sqlite3.o &&
  quiet $AR rcs "$prefix/lib/libsqlite3.a" sqlite3.o && cp sqlite3.h sqlite3ext.h "$prefix/include/")
log sqlite

# libpng
(cd "$(srcdir libpng1.6)" &&
  quiet ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
    CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" CFLAGS="$cflags" &&
  quiet make -j"$jobs" && quiet make install)
log libpng

# libjpeg-turbo with its SIMD code (nasm).
(cd "$(srcdir libjpeg-turbo)" && mkdir -p build-win && cd build-win &&
  quiet cmake .. "${cmake_common[@]}" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
    -DCMAKE_ASM_NASM_COMPILER=nasm -DCMAKE_INSTALL_LIBDIR="$prefix/lib" &&
  quiet cmake --build . -j"$jobs" && quiet cmake --install .)
log libjpeg-turbo

# libzip (deflate only; no encryption back ends needed).
(cd "$(srcdir libzip)" && mkdir -p build-win && cd build-win &&
  quiet cmake .. "${cmake_common[@]}" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" &&
  quiet cmake --build . -j"$jobs" && quiet cmake --install .)
log libzip

# giflib and utf8proc: a handful of C files each.
(cd "$(srcdir giflib)" &&
  for f in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray quantize; do
    quiet $CC $cflags -c $f.c -o $f.o; done &&
  quiet $AR rcs "$prefix/lib/libgif.a" ./*.o && cp gif_lib.h "$prefix/include/")
(cd "$(srcdir utf8proc)" &&
  quiet $CC $cflags -DUTF8PROC_STATIC -c utf8proc.c -o utf8proc.o &&
  quiet $AR rcs "$prefix/lib/libutf8proc.a" utf8proc.o && cp utf8proc.h "$prefix/include/")
log "giflib, utf8proc"

# Header-only: nlohmann-json as Debian ships it; cpp-httplib's single header
# from its source package (Debian's installed one is split into a library).
cp -r /usr/include/nlohmann "$prefix/include/"
cp "$(srcdir cpp-httplib)/httplib.h" "$prefix/include/"

# GoogleTest from Debian's sources.
mkdir -p "$work/gtest" && (cd "$work/gtest" &&
  quiet cmake /usr/src/googletest "${cmake_common[@]}" -Dgtest_disable_pthreads=OFF -DINSTALL_GTEST=ON &&
  quiet cmake --build . -j"$jobs" && quiet cmake --install .)
log googletest

echo "$key" >"$prefix/.stamp"
echo "setup --windows: libraries built in $((SECONDS - start)) s"
