# The demo's Modbus plant, sourced by demo.sh.
# stop_modbus_plant ends the server if it still runs (the demo's exit).
stop_modbus_plant() {
  if [[ -n "${plc_pid:-}" ]]; then kill "$plc_pid" 2>/dev/null || true; fi
}

# start_modbus_plant FOLDER DURATION starts Debian's pymodbus server on a free
# loopback port (tests/tarvo/modbus_server.py), a feeder that changes its
# registers every half second and ends 4 s before DURATION runs out (the
# server ends with it: the device goes away), and writes FOLDER/modbus.json,
# a project with the demo's variables read from the device; sets project.
start_modbus_plant() {
  local folder=$1 duration=$2 word plc_port
  rm -f "$folder/plc.in" "$folder/plc.out"
  mkfifo "$folder/plc.in" "$folder/plc.out"
  /usr/bin/python3 "$top/tests/tarvo/modbus_server.py" <"$folder/plc.in" >"$folder/plc.out" 2>"$folder/plc.err" &
  plc_pid=$!
  exec 7>"$folder/plc.in" 8<"$folder/plc.out"
  read -r -t 20 -u 8 word plc_port || { echo "demo: the Modbus server did not start (see $folder/plc.err)" >&2; exit 1; }
  [[ "$word" == port ]] || { echo "demo: the Modbus server said '$word $plc_port'" >&2; exit 1; }
  cat <&8 >/dev/null 7>&- 2>/dev/null &  # its answers
  exec 8<&-
  # The feeder holds the server's input; when it ends, the server ends.
  /usr/bin/python3 - "$((duration - 4))" >&7 2>"$folder/feeder.err" <<'PY' &
import math, struct, sys, time
end = time.monotonic() + float(sys.argv[1])
t = 0
while time.monotonic() < end:
    level = 50 + 20 * math.sin(t / 6)
    high, low = struct.unpack(">HH", struct.pack(">f", level))
    speed = 1400 + (t * 37) % 200
    alarm = 8 if (t // 10) % 2 else 0  # bit 3
    power = 123456 + 25 * t            # tenths of kWh, 32 bits, words swapped
    print(f"hr 0 {high} {low} {speed} 0 {alarm}", flush=True)
    print(f"co 0 {1 if speed > 1450 else 0}", flush=True)
    print(f"ir 0 {power & 0xFFFF} {power >> 16}", flush=True)
    t += 1
    time.sleep(0.5)
PY
  exec 7>&-
  project="$folder/modbus.json"
  cat >"$project" <<JSON
{
  "tick_ms": 100,
  "sources": [
    { "name": "PLC1", "kind": "modbus", "host": "127.0.0.1", "port": $plc_port, "poll_ms": 250, "timeout_ms": 500 }
  ],
  "projects": [
    { "name": "Plant", "variables": [
        { "name": "Tank1.Level", "source": "PLC1",
          "bind": { "table": "holding_register", "address": 0, "type": "float32" } },
        { "name": "Pump1.Speed", "source": "PLC1", "bind": { "table": "holding_register", "address": 2 } },
        { "name": "Pump1.State", "source": "PLC1", "bind": { "table": "coil", "address": 0 } },
        { "name": "Pump1.Alarm", "source": "PLC1", "bind": { "table": "holding_register", "address": 4, "bit": 3 } } ] },
    { "name": "Utilities", "variables": [
        { "name": "Power.Total", "source": "PLC1",
          "bind": { "table": "input_register", "address": 0, "type": "uint32", "order": "CDAB", "scale": 0.1 } } ] }
  ]
}
JSON
  echo "demo: a Modbus TCP device (pymodbus) listens on 127.0.0.1:$plc_port; it stops 4 s before the end"
}
