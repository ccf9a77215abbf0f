#!/usr/bin/env bash
# Builds a static libcurl for HTTP and HTTPS only (OpenSSL, nghttp2, zlib)
# from Debian's own curl source package, so the program does not pay at every
# start for the thirty-odd shared libraries Debian's libcurl drags in.
#
# usage: build_lean_curl.sh --out DIR [--pic|--no-pic] [--jobs N]
#
# Leaves DIR/install/{lib/libcurl.a,include/curl/} and DIR/stamp. A later run
# with the same script and options finds the stamp and does nothing, so it is
# cheap to call from every CMake configure. The downloaded source is kept in
# DIR/src; delete DIR to pick up a newer Debian revision.
#
# Needs root only when something is missing: the build packages, a deb-src
# entry for Debian, or the source's package lists.
set -euo pipefail

out=""
pic=1
jobs=2
while (($#)); do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --pic) pic=1; shift ;;
    --no-pic) pic=0; shift ;;
    --jobs) jobs=$2; shift 2 ;;
    *) echo "build_lean_curl.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ -n $out ]] || { echo "build_lean_curl.sh: --out DIR is required" >&2; exit 2; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

: "${CC:=cc}"
prefix=$out/install
srcdir=$out/src
workdir=$out/work
stamp=$out/stamp

die() { echo "build_lean_curl.sh: error: $*" >&2; exit 1; }
say() { echo "-- lean libcurl: $*"; }

# Deliberately no "ship whatever libcurl is around" fallback anywhere below:
# every failure exits non-zero and stops the CMake configure.

# Debian's gcc builds PIE by default, which is what a PIE program needs; a
# non-PIE program can take code without the GOT indirection instead.
# Debian's usual hardening is kept: the library parses what the network sends.
cppflags="-D_FORTIFY_SOURCE=2"
if ((pic)); then
  cflags="-O2 -fstack-protector-strong -fPIC"
  ldflags=""
  pic_opt=--with-pic
else
  # configure links and runs test programs, which must be non-PIE too.
  cflags="-O2 -fstack-protector-strong -fno-pie"
  ldflags="-no-pie"
  pic_opt=--without-pic
fi

configure_flags=(
  --disable-shared --enable-static "$pic_opt"
  --disable-dependency-tracking --disable-debug --disable-curldebug
  --enable-optimize --disable-warnings --disable-werror
  --disable-manual
  # Transport: HTTP/1.1 and HTTP/2 over OpenSSL, gzip/deflate through zlib.
  --enable-http --with-openssl --with-nghttp2 --with-zlib
  --enable-threaded-resolver --disable-ares
  # Every other protocol.
  --disable-ftp --disable-file --disable-dict --disable-gopher
  --disable-imap --disable-pop3 --disable-smtp --disable-rtsp
  --disable-telnet --disable-tftp --disable-ldap --disable-ldaps
  --disable-mqtt --disable-smb --disable-websockets
  # Features the program never uses but whose code or data would be loaded.
  --disable-cookies --disable-hsts --disable-alt-svc
  --disable-ntlm-wb --disable-ntlm
  --without-libpsl --without-libidn2 --without-brotli --without-zstd
  --without-libssh2 --without-libssh --without-wolfssh
  --without-gssapi --without-libgsasl --without-librtmp
  --without-nghttp3 --without-ngtcp2 --without-quiche --without-msh3
  --without-hyper
  # The program points OpenSSL at its trust store itself (SSL_CERT_FILE /
  # SSL_CERT_DIR); when it does not, the hashed system directory is the
  # cheapest default because OpenSSL only reads the certificates it needs.
  --with-ca-path=/etc/ssl/certs --without-ca-bundle --without-ca-fallback
)

# Everything that decides what ends up in libcurl.a; a change rebuilds.
key=$({ cat "${BASH_SOURCE[0]}"; printf '%s\n' "$pic" "$CC" "$($CC --version | head -n1)"; } \
  | sha256sum | cut -d' ' -f1)
if [[ -f $stamp && $(cat "$stamp") == "$key" && -f $prefix/lib/libcurl.a ]]; then
  say "up to date in $prefix"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
apt_updated=0
apt_update() {
  # Third-party entries on the machine may point at unreachable hosts; only
  # Debian's own archive matters here, and that is checked afterwards.
  say "apt-get update"
  apt-get update -q || say "apt-get update reported failures; carrying on"
  apt_updated=1
}
need_root() {
  [[ $EUID -eq 0 ]] || die "$1 needs root; run this script once as root (or install it by hand)"
}

build_packages=(dpkg-dev libssl-dev libnghttp2-dev zlib1g-dev pkg-config make gcc libc6-dev)
missing=()
for p in "${build_packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
done
if ((${#missing[@]})); then
  need_root "installing ${missing[*]}"
  apt_update
  say "installing ${missing[*]}"
  apt-get install -y -q --no-install-recommends "${missing[@]}" \
    || die "could not install ${missing[*]}"
fi

# "site<TAB>suite<TAB>component" of each Debian archive entry apt uses for
# binary packages, taken from the Origin of the archive's Release file so
# third-party repositories that borrow a suite name are left out.
debian_binary_entries() {
  apt-get indextargets --format '$(TARGET_OF)	$(ORIGIN)	$(SITE)	$(RELEASE)	$(COMPONENT)' \
    | awk -F'\t' '$1 == "deb" && $2 == "Debian" { print $3 "\t" $4 "\t" $5 }' | sort -u
}
source_entries() {
  apt-get indextargets --format '$(TARGET_OF)	$(SITE)	$(RELEASE)	$(COMPONENT)' \
    | awk -F'\t' '$1 == "deb-src" { print $2 "\t" $3 "\t" $4 }' | sort -u
}

ensure_debian_sources() {
  local bin
  bin=$(debian_binary_entries)
  if [[ -z $bin ]]; then
    # No Release files yet (fresh machine): the Origin is unknown until then.
    need_root "fetching package lists"
    ((apt_updated)) || apt_update
    bin=$(debian_binary_entries)
  fi
  [[ -n $bin ]] || die "apt knows no Debian archive (no entry whose Release says Origin: Debian)"

  if [[ -n $(comm -12 <(printf '%s\n' "$bin") <(source_entries)) ]]; then
    return 0
  fi
  need_root "adding a deb-src entry"
  local file=/etc/apt/sources.list.d/hollowmere-deb-src.sources
  local signed_by=""
  [[ -f /usr/share/keyrings/debian-archive-keyring.gpg ]] \
    && signed_by=/usr/share/keyrings/debian-archive-keyring.gpg
  say "adding $file"
  {
    echo "# Added by hollowmere_agi's cmake/build_lean_curl.sh: sources for the"
    echo "# Debian suites this machine already uses, to build libcurl from them."
    printf '%s\n' "$bin" | awk -F'\t' -v signed_by="$signed_by" '
      { key = $1 "\t" $2
        if (!(key in comps)) order[n++] = key
        comps[key] = comps[key] (comps[key] == "" ? "" : " ") $3 }
      END {
        for (i = 0; i < n; i++) {
          split(order[i], f, "\t")
          printf "\nTypes: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", f[1], f[2], comps[order[i]]
          if (signed_by != "") printf "Signed-By: %s\n", signed_by
        }
      }'
  } >"$file.tmp"
  mv "$file.tmp" "$file"
  apt_update
}

fetch_source() {
  mkdir -p "$srcdir"
  if compgen -G "$srcdir/curl_*.dsc" >/dev/null; then
    return 0
  fi
  ensure_debian_sources
  if [[ -z $(apt-cache showsrc curl 2>/dev/null) ]]; then
    ((apt_updated)) || { need_root "fetching package lists"; apt_update; }
  fi
  [[ -n $(apt-cache showsrc curl 2>/dev/null) ]] \
    || die "apt finds no source package 'curl' even with a deb-src entry for Debian"
  say "apt-get source curl"
  (cd "$srcdir" && apt-get source --download-only -q curl) || die "apt-get source curl failed"
}

fetch_source
dsc=$(ls -v "$srcdir"/curl_*.dsc | tail -n1)

rm -rf "$workdir" "$prefix" "$stamp"
mkdir -p "$workdir"
say "unpacking $(basename "$dsc")"
dpkg-source --no-check -x "$dsc" "$workdir/curl" >/dev/null || die "dpkg-source -x $dsc failed"
cd "$workdir/curl"

# The shipped configure and Makefile.in are used as they are (maintainer mode
# is off, so make does not regenerate them): the Debian patches to the
# autotools inputs only rename the library for the GnuTLS and NSS flavours or
# concern LDAP, GSSAPI and zsh, all off here, so running autoreconf would
# change nothing but add autoconf, automake and libtool to the build needs.
# The patches to the C sources (the security fixes) are what matters, and
# dpkg-source has applied them.
say "configure: ${configure_flags[*]}"
CC=$CC CFLAGS=$cflags CPPFLAGS=$cppflags LDFLAGS=$ldflags ./configure --prefix="$prefix" "${configure_flags[@]}" \
  || die "configure failed (see config.log in $workdir/curl)"

# Only the library: the curl tool and the docs are not needed.
say "make -j$jobs (library only)"
make -j"$jobs" -C lib || die "make -C lib failed"
make -C lib install >/dev/null || die "make -C lib install failed"
make -C include install >/dev/null || die "make -C include install failed"

# A configure that quietly lost a dependency would still produce a library;
# refuse it here rather than ship a libcurl without TLS or HTTP/2.
protocols=$(sh ./curl-config --protocols | xargs)
features=$(sh ./curl-config --features | xargs)
say "protocols: $protocols"
say "features: $features"
[[ $protocols == "HTTP HTTPS" ]] || die "unexpected protocols: $protocols"
for f in SSL HTTP2 libz; do
  [[ " $features " == *" $f "* ]] || die "feature $f missing (features: $features)"
done

echo "$key" >"$stamp"
say "built $prefix/lib/libcurl.a"
