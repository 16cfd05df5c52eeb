# Shell functions the benchmark scripts share (sourced, not run).

# A TCP port free on loopback at the time of the call.
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits until something listens on the loopback port $1.
wait_port() {
    i=0
    while ! python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null; do
        i=$((i + 1))
        [ $i -gt 200 ] && { echo "nothing listens on $1" >&2; exit 1; }
        sleep 0.1
    done
}

# Writes $1/nginx.conf: nginx serving TLS with the PEM file $3 (key and
# certificate) on loopback port $2, in the foreground, with $4 workers and
# the location block(s) $5; its files stay under $1/nginx.
write_nginx_conf() {
    mkdir -p "$1/nginx"
    cat > "$1/nginx.conf" <<CONF
daemon off;
worker_processes $4;
pid $1/nginx/nginx.pid;
error_log $1/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $1/nginx/body;
    proxy_temp_path $1/nginx/proxy;
    fastcgi_temp_path $1/nginx/fastcgi;
    uwsgi_temp_path $1/nginx/uwsgi;
    scgi_temp_path $1/nginx/scgi;
    keepalive_requests 100000000;
    server {
        listen 127.0.0.1:$2 ssl;
        ssl_certificate $3;
        ssl_certificate_key $3;
        ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
        ssl_session_cache shared:SSL:10m;
        $5
    }
}
CONF
}
