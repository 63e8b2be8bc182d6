# Shared by the benchmark scripts (sourced): free loopback ports and waiting for a listener.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() {
  i=0
  until python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null; do
    i=$((i+1)); [ $i -lt 100 ] || { echo "nothing listens on $1" >&2; exit 1; }; sleep 0.1
  done
}
