# Sourced by the benchmarks: the web application's message API as a local
# nginx on 127.0.0.1, plain http and https (TLS 1.3, HTTP/2) through a test
# CA made for the run.
#
#   make_scratch NAME      a directory /tmp/NAME.XXXXXX in $work that
#                          nginx's workers can read; it goes, and nginx
#                          stops, when the script exits
#   free_ports COUNT       that many free ports on 127.0.0.1, on one line
#   make_test_ca DIR       DIR/ca.pem, and DIR/server.pem and server.key for
#                          127.0.0.1 and localhost
#   start_local_nginx DIR [PORT]
#                          nginx with its configuration, logs and scratch
#                          files in DIR (which its workers must be able to
#                          read), serving the API reply and, for large
#                          replies, DIR/www/big/ and DIR/www/big-gzip/ (with
#                          .gz files); with PORT, also /upstream/... passed
#                          on to http://127.0.0.1:PORT/...; sets http_port,
#                          https_port, nginx_pid
#
# DIR/access.log has one line per request: server port, protocol, TLS
# protocol, status, content coding, connection serial number, and the
# request's number on its connection.

make_scratch() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  nginx_pid=
  trap _remove_scratch EXIT
  trap 'exit 130' INT TERM
  # nginx's workers drop root and must still reach the files served.
  chmod 755 "$work"
}

_remove_scratch() {
  if [[ -n $nginx_pid ]]; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

free_ports() {
  /usr/bin/python3 -c '
import socket, sys
s = [socket.socket() for _ in range(int(sys.argv[1]))]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))' "$1"
}

make_test_ca() {
  (
    cd "$1"
    openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
      -keyout ca.key -out ca.pem -days 2 -subj '/CN=hollowmere bench CA' 2>/dev/null
    openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
      -keyout server.key -out server.csr -subj '/CN=127.0.0.1' 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
      -days 2 -extfile server.ext -out server.pem 2>/dev/null
  )
}

start_local_nginx() {
  local dir=$1 upstream=${2:-} i
  read -r http_port https_port < <(free_ports 2)
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 1;
# A FastAGI server at thousands of sessions holds as many connections.
worker_rlimit_nofile 40000;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log warn;
events { worker_connections 16384; }
http {
  # One short line a request: lets the checks see which protocol each
  # contender spoke and how it used its connections, at a cost far below
  # the timings' noise.
  log_format bench '\$server_port \$server_protocol \$ssl_protocol \$status \$sent_http_content_encoding \$connection \$connection_requests';
  access_log $dir/access.log bench;
  client_body_temp_path $dir/tmp-body;
  proxy_temp_path $dir/tmp-proxy;
  fastcgi_temp_path $dir/tmp-fastcgi;
  uwsgi_temp_path $dir/tmp-uwsgi;
  scgi_temp_path $dir/tmp-scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$http_port backlog=4096;
    listen 127.0.0.1:$https_port ssl http2 backlog=4096;
    ssl_certificate $dir/server.pem;
    ssl_certificate_key $dir/server.key;
    ssl_protocols TLSv1.3;
    location = /plugins/tarnwick/menu/api.php {
      return 200 '{"status":"queued","id":1}';
    }
    # The static module refuses POST; an error page by URI is fetched as GET.
    location /big/ {
      root $dir/www;
      default_type application/octet-stream;
      error_page 405 =200 \$uri;
    }
    location /big-gzip/ {
      root $dir/www;
      default_type application/octet-stream;
      gzip_static on;
      error_page 405 =200 \$uri;
    }
EOF
  if [[ -n $upstream ]]; then
    cat >>"$dir/nginx.conf" <<EOF
    location /upstream/ {
      proxy_pass http://127.0.0.1:$upstream/;
    }
EOF
  fi
  cat >>"$dir/nginx.conf" <<EOF
  }
}
EOF
  nginx -e "$dir/nginx-error.log" -p "$dir" -c "$dir/nginx.conf" &
  nginx_pid=$!
  for ((i = 0; ; i++)); do
    if curl -sf -o /dev/null "http://127.0.0.1:$http_port/plugins/tarnwick/menu/api.php" 2>/dev/null; then
      return 0
    fi
    if ! kill -0 "$nginx_pid" 2>/dev/null || ((i >= 100)); then
      echo "nginx did not start:" >&2
      cat "$dir/nginx-error.log" >&2
      return 1
    fi
    sleep 0.05
  done
}
