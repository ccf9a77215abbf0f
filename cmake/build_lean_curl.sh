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
# Needs the build packages installed (scripts/setup.sh build does it) and
# apt's package lists for Debian's archive; never root. Debian's source is
# fetched through a source list and package lists of its own in DIR/apt,
# removed once the source is there: the machine's apt set-up is not changed.
#
# Prints its phases and, while a long one runs, a line of progress at least
# every 15 seconds; each phase's whole output goes to DIR/<phase>.log.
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
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/step.sh"

: "${CC:=cc}"
prefix=$out/install
srcdir=$out/src
workdir=$out/work
stamp=$out/stamp

die() { echo "build_lean_curl.sh: error: $*" >&2; exit 1; }
say() { echo "-- lean libcurl: $*"; }

# Deliberately no "ship whatever libcurl is around" fallback anywhere below:
# every failure exits non-zero and stops the CMake configure.

# Debian's usual hardening is kept: the library parses what the network sends.
cppflags="-D_FORTIFY_SOURCE=2"
# Position-independent code is what a PIE program (Debian's default) needs; a
# non-PIE program can take code without the GOT indirection instead.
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
  # The program names its trust store itself when SSL_CERT_FILE or
  # SSL_CERT_DIR is set. Otherwise only the hashed system directory is used:
  # it holds the same certificates as Debian's bundle file, and OpenSSL looks
  # them up one by one as a chain needs them instead of parsing the whole
  # bundle at every start.
  --with-ca-path=/etc/ssl/certs --without-ca-bundle --without-ca-fallback
)

# Everything that decides what ends up in libcurl.a; a change rebuilds.
key=$({ cat "${BASH_SOURCE[0]}"; printf '%s\n' "$pic" "$CC" "$($CC --version | head -n1)"; } \
  | sha256sum | cut -d' ' -f1)
if [[ -f $stamp && $(cat "$stamp") == "$key" && -f $prefix/lib/libcurl.a ]]; then
  say "up to date: $(cat "$out/version" 2>/dev/null) in $prefix"
  exit 0
fi

build_packages=(dpkg-dev libssl-dev libnghttp2-dev zlib1g-dev pkg-config make gcc libc6-dev)
missing=()
for p in "${build_packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
done
((${#missing[@]} == 0)) || die "missing Debian packages: ${missing[*]}; install them" \
  "(scripts/setup.sh build does) or configure with -DHOLLOWMERE_LEAN_CURL=OFF"

# "site<TAB>suite" of each Debian archive apt uses for binary packages, taken
# from the Origin of the archive's Release file so that third-party
# repositories that borrow a suite name are left out.
# shellcheck disable=SC2016
debian_binary_entries() {
  apt-get indextargets --format '$(TARGET_OF)	$(ORIGIN)	$(SITE)	$(RELEASE)' \
    | awk -F'\t' '$1 == "deb" && $2 == "Debian" { print $3 "\t" $4 }' | sort -u
}
# The deb-src entries are copies of the machine's own "deb" entries for those
# archives, with every other field kept: Signed-By above all, so that the
# source is checked against the same keys as the packages.
load_wanted='BEGIN {
  n = split(ENVIRON["WANTED"], l, "\n")
  for (i = 1; i <= n; i++) want[l[i]] = 1
}
function wanted(uri, suite) { sub(/\/+$/, "", uri); return (uri "\t" suite) in want }'
one_line_copies() {
  awk "$load_wanted"'
    { sub(/#.*/, "") }
    $1 == "deb" {
      line = $0
      sub(/^[ \t]*deb[ \t]+/, "", line)
      opts = ""
      if (substr(line, 1, 1) == "[") {
        opts = substr(line, 1, index(line, "]")) " "
        line = substr(line, index(line, "]") + 1)
      }
      sub(/^[ \t]+/, "", line); sub(/[ \t]+$/, "", line)
      split(line, w, " ")
      if (wanted(w[1], w[2])) print "deb-src " opts line
    }' "$@"
}
deb822_copies() {
  awk "$load_wanted"'
    BEGIN { RS = ""; FS = "\n" }
    {
      delete val; delete name; n = 0; cur = ""
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^#/) continue
        if ($i ~ /^[ \t]/) { if (cur != "") val[cur] = val[cur] "\n" $i; continue }
        j = index($i, ":"); if (!j) continue
        cur = tolower(substr($i, 1, j - 1)); name[cur] = substr($i, 1, j - 1); order[++n] = cur
        v = substr($i, j + 1); sub(/^[ \t]+/, "", v); sub(/[ \t]+$/, "", v); val[cur] = v
      }
      if (tolower(val["enabled"]) == "no" || (" " val["types"] " ") !~ /[ \t\n]deb[ \t\n]/) next
      nu = split(val["uris"], uris, /[ \t\n]+/); ns = split(val["suites"], suites, /[ \t\n]+/)
      ku = ""; ks = ""; delete seen
      for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++) {
        if (uris[a] == "" || suites[b] == "" || !wanted(uris[a], suites[b])) continue
        if (!(("u" a) in seen)) { seen["u" a] = 1; ku = ku " " uris[a] }
        if (!(("s" b) in seen)) { seen["s" b] = 1; ks = ks " " suites[b] }
      }
      if (ku == "") next
      printf "\nTypes: deb-src\nURIs:%s\nSuites:%s\n", ku, ks
      for (k = 1; k <= n; k++)
        if (order[k] !~ /^(types|uris|suites|enabled)$/) print name[order[k]] ": " val[order[k]]
    }' "$@"
}

# The private apt set-up: the deb-src copies as its only sources, its own
# package lists and caches; the machine's keys and apt.conf (a proxy) apply.
apt_dir=$out/apt
private_apt=(-q -o Dir::Etc::SourceList="$apt_dir/sources.list"
  -o Dir::Etc::SourceParts="$apt_dir/sources.list.d"
  -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache")

write_debian_sources() {
  local bin
  bin=$(debian_binary_entries)
  [[ -n $bin ]] || die "apt knows no Debian archive (no package lists whose Release says" \
    "Origin: Debian); run apt-get update as root first"
  local list parts
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  local one_line_files=() deb822_files=() f
  for f in "$list" "${parts%/}"/*.list; do [[ -f $f ]] && one_line_files+=("$f"); done
  for f in "${parts%/}"/*.sources; do [[ -f $f ]] && deb822_files+=("$f"); done
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  : >"$apt_dir/sources.list"
  local one_line deb822
  one_line=$(WANTED=$bin one_line_copies /dev/null "${one_line_files[@]}")
  deb822=$(WANTED=$bin deb822_copies /dev/null "${deb822_files[@]}")
  [[ -n $one_line || -n $deb822 ]] || die "found no source file entry for the Debian archives"
  [[ -z $one_line ]] || printf '%s\n' "$one_line" >"$apt_dir/sources.list.d/debian-src.list"
  [[ -z $deb822 ]] || printf '%s\n' "$deb822" >"$apt_dir/sources.list.d/debian-src.sources"
}

# Run as one step, so without errexit.
download_source() {
  # An archive that can't be reached (the updates suite, say) costs only
  # its own lists; whether curl's source is found is what counts, and
  # "apt-get source" says so.
  apt-get "${private_apt[@]}" update || echo "apt-get update reported failures; carrying on"
  (cd "$srcdir" && apt-get "${private_apt[@]}" source --download-only curl)
}

fetch_source() {
  mkdir -p "$srcdir"
  compgen -G "$srcdir/curl_*.dsc" >/dev/null && return 0
  write_debian_sources
  step "$out/fetch.log" "lean libcurl: fetching Debian's curl source" download_source \
    || die "could not fetch Debian's curl source"
  rm -rf "$apt_dir"
}

fetch_source
# shellcheck disable=SC2012
dsc=$(ls -v "$srcdir"/curl_*.dsc | tail -n1)

rm -rf "$workdir" "$prefix" "$stamp" "$out/version"
mkdir -p "$workdir"
say "unpacking $(basename "$dsc")"
dpkg-source --no-check -x "$dsc" "$workdir/curl" >/dev/null || die "dpkg-source -x $dsc failed"
cd "$workdir/curl"

# The program uses no OpenSSL engine, and making the built-in ones ready at
# every start costs more than the rest of a plain http request.
grep -q 'OPENSSL_INIT_ENGINE_ALL_BUILTIN |' lib/vtls/openssl.c \
  || die "lib/vtls/openssl.c no longer asks for the built-in engines where expected"
sed -i 's/OPENSSL_INIT_ENGINE_ALL_BUILTIN |//' lib/vtls/openssl.c

# Replaces the one occurrence of OLD in FILE with NEW; fails unless there is
# exactly one.
replace_once() {
  OLD=$2 NEW=$3 perl -0pi -e '
    $n = s/\Q$ENV{OLD}\E/$ENV{NEW}/g;
    END { $? = $n == 1 ? 0 : 1 }' "$1"
}

# An HTTP/2 server may answer before it has read the whole request body and
# then end the stream with NO_ERROR; the client must keep that answer
# (RFC 9113, section 8.1). This libcurl loses it twice over, so a message
# the web application took counts as not delivered. First, it fails the
# transfer when it still has body to send: once the stream has ended, the
# rest of the body is dropped here instead, and the ending, clean or not, is
# judged where the answer is read. Second, a reset read together with the
# answer discards the answer: a NO_ERROR reset after the server ended its
# side of the stream is not counted as one, since nothing was cut off.
h2_send_after_close='    if(stream->close_handled) {
      infof(data, "stream %u closed", stream->stream_id);
      *err = CURLE_HTTP2_STREAM;
      len = -1;
      goto out;
    }
    else if(stream->closed) {
      len = http2_handle_stream_close(cf, data, stream, err);
      goto out;
    }'
h2_drop_body='    if(stream->close_handled || stream->closed) {
      infof(data, "stream %u closed, rest of the request body dropped",
            stream->stream_id);
      goto out;
    }'
replace_once lib/http2.c "$h2_send_after_close" "$h2_drop_body" \
  || die "lib/http2.c no longer fails a send on an ended stream where expected"
h2_any_reset='    stream->reset = TRUE;
    break;'
h2_reset_cutting_off='    if(frame->rst_stream.error_code != NGHTTP2_NO_ERROR ||
       !nghttp2_session_get_stream_remote_close(session, stream_id))
      stream->reset = TRUE;
    break;'
replace_once lib/http2.c "$h2_any_reset" "$h2_reset_cutting_off" \
  || die "lib/http2.c no longer marks every RST_STREAM as a reset where expected"

# A request's upload buffer (64 KiB, or at least 16 KiB) is otherwise kept
# until its reply has come. The FastAGI server may have thousands of requests
# waiting on a slow web application, each long done sending: the buffer goes
# once the whole request is out, and a later send on the handle makes anew.
upload_done='  k->keepon &= ~KEEP_SEND; /* we'"'"'re done writing */
'
upload_done_freed="$upload_done"'  Curl_safefree(data->state.ulbuf);
  k->upload_fromhere = NULL;
'
replace_once lib/transfer.c "$upload_done" "$upload_done_freed" \
  || die "lib/transfer.c no longer ends a send where expected"

# The shipped configure and Makefile.in are used as they are (maintainer mode
# is off, so make does not regenerate them): the Debian patches to the
# autotools inputs only rename the library for the GnuTLS and NSS flavours or
# concern LDAP, GSSAPI and zsh, all off here, so running autoreconf would
# change nothing but add autoconf, automake and libtool to the build needs.
# The patches to the C sources (the security fixes) are what matters, and
# dpkg-source has applied them.
step "$out/configure.log" "lean libcurl: configure" \
  env CC="$CC" CFLAGS="$cflags" CPPFLAGS="$cppflags" LDFLAGS="$ldflags" \
  ./configure --prefix="$prefix" "${configure_flags[@]}" \
  || die "configure failed (see also config.log in $workdir/curl)"

# Only the library: the curl tool and the docs are not needed.
make_library() {
  make -j"$jobs" -C lib && make -C lib install && make -C include install
}
step "$out/make.log" "lean libcurl: make -j$jobs (library only)" make_library \
  || die "make failed"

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

dsc_name=$(basename "$dsc" .dsc)
echo "$(sh ./curl-config --version) from Debian source ${dsc_name#curl_}" >"$out/version"
echo "$key" >"$stamp"
say "built $(cat "$out/version") in $prefix"
