# Sourced by the scripts: serves a directory as two HTTP mirrors (one nginx, two loopback ports).
#
#   start_mirrors DIR ROOT PROBE_PATH WORKERS [http directives...]
#
# Writes DIR/nginx.conf, starts nginx in the background and waits until both ports serve
# PROBE_PATH. Sets PORT1, PORT2 and MIRRORS_PID; returns 1 (with nginx's error log on stderr) if
# they do not. Extra arguments become directives of the http block.
#
#   write_mirrors_ini FILE
#
# Writes the updater's mirrors.ini naming the two mirrors that start_mirrors started.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

start_mirrors() {
  local dir=$1 root=$2 probe=$3 workers=$4 directive extra= port
  shift 4
  for directive in "$@"; do extra+="  $directive;"$'\n'; done
  PORT1=$(free_port)
  PORT2=$(free_port)
  while [ "$PORT2" = "$PORT1" ]; do PORT2=$(free_port); done
  mkdir -p "$dir"
  # Started as root, the workers would drop to "nobody", who may not read the build tree.
  local user=
  [ "$(id -u)" -eq 0 ] && user='user root root;'
  cat > "$dir/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes $workers;
$user
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 256; }
http {
  default_type application/octet-stream;
  sendfile on;
$extra  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$PORT1;
    listen 127.0.0.1:$PORT2;
    root $root;
  }
}
CONF
  /usr/sbin/nginx -p "$dir/" -e "$dir/error.log" -c "$dir/nginx.conf" &
  MIRRORS_PID=$!
  for port in "$PORT1" "$PORT2"; do
    for _ in $(seq 1 100); do
      curl -fsS -o /dev/null "http://127.0.0.1:$port/$probe" 2>/dev/null && break
      sleep 0.1
    done
    if ! curl -fsS -o /dev/null "http://127.0.0.1:$port/$probe"; then
      echo "nginx does not serve on port $port: $(cat "$dir/error.log")" >&2
      return 1
    fi
  done
}

write_mirrors_ini() {
  cat > "$1" <<INI
[mirrors]
size=2
1\\mirror=mirror1
2\\mirror=mirror2

[mirror1]
url=http://127.0.0.1:$PORT1/

[mirror2]
url=http://127.0.0.1:$PORT2/
INI
}
