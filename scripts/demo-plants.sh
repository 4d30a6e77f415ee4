# Sourced by demo.sh: a real plant on loopback for the runtime to read.
#
# start_mqtt_plant TOP FOLDER DURATION starts Debian's mosquitto broker on a
# free port of 127.0.0.1, writes the runtime's project (the MQTT example on
# that port) and starts a publisher that sends plant values every 0.5 s for
# DURATION seconds; halfway it stops the broker for 2 s and starts it again.
# Sets plant_project and plant_variables (the settings' [VARIABLES] lines).
# stop_plant stops the publisher and the broker.
start_mqtt_plant() {
  local top=$1 folder=$2 duration=$3
  mqtt_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$mqtt_port" >"$folder/mosquitto.conf"
  [[ $(id -u) -ne 0 ]] || echo "user root" >>"$folder/mosquitto.conf"
  plant_folder=$folder
  start_broker "$folder" || return 1
  plant_project="$folder/mqtt-plant.json"
  sed "s|mqtt://127.0.0.1:1883|mqtt://127.0.0.1:$mqtt_port|; s|\"client_id\": \"site-runtime\"|\"client_id\": \"demo-$$\"|" \
    "$top/tarvo/examples/mqtt-plant.json" >"$plant_project"
  plant_variables="COUNT=5
NAME_0=Plant#Tank1.Level
NAME_1=Plant#Tank1.Pressure
NAME_2=Plant#Pump1.State
NAME_3=Plant#Line1.Count
NAME_4=Plant#Line2.Count"
  publish_plant "$folder" "$duration" &
  publisher_pid=$!
  echo "demo: mosquitto listens on 127.0.0.1:$mqtt_port; mosquitto_pub sends plant values every 0.5 s"
}

start_broker() {
  local folder=$1
  mosquitto -c "$folder/mosquitto.conf" >>"$folder/mosquitto.log" 2>&1 &
  broker_pid=$!
  echo "$broker_pid" >"$folder/mosquitto.pid"  # the publisher restarts it in its own shell
  for _ in $(seq 50); do
    mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" -t demo/ready -m 1 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: mosquitto did not start (see $folder/mosquitto.log)" >&2
  return 1
}

# Sends values for DURATION seconds and 5 more (the gateway starts the runtime in about
# a second; the first values wait for it).
publish_plant() {
  local folder=$1 duration=$2 start now tick=0 level pressure
  start=$(date +%s)
  while now=$(date +%s); ((now - start < duration + 5)); do
    if ((tick == duration)); then  # halfway: the plant goes dark for 2 s
      kill "$broker_pid" 2>/dev/null; wait "$broker_pid" 2>/dev/null || true
      sleep 2
      start_broker "$folder" || return 1
    fi
    level=$(awk -v t="$tick" 'BEGIN { printf "%.1f", 50 + 20 * sin(t / 5) }')
    pressure=$(awk -v t="$tick" 'BEGIN { printf "%.2f", 3 + 0.5 * cos(t / 7) }')
    mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" -t plant/tank1/level -m "$level" 2>/dev/null || true
    mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" -t plant/tank1/state \
      -m "{\"data\": {\"pressure\": $pressure}, \"ts\": $(date +%s%3N)}" 2>/dev/null || true
    mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" -t plant/pump1/state -m "$( ((tick / 10 % 2)) && echo Stopped || echo Running)" 2>/dev/null || true
    mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" -t plant/line1/count -m "$tick" 2>/dev/null || true
    mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" -t plant/line2/count -m "$((tick * 2))" 2>/dev/null || true
    tick=$((tick + 1))
    sleep 0.5
  done
}

stop_plant() {
  if [[ -n "${publisher_pid:-}" ]]; then
    kill "$publisher_pid" 2>/dev/null || true
    wait "$publisher_pid" 2>/dev/null || true
    publisher_pid=
  fi
  # The publisher may have restarted the broker: its pid is in the file.
  if [[ -n "${plant_folder:-}" && -f "$plant_folder/mosquitto.pid" ]]; then
    kill "$(cat "$plant_folder/mosquitto.pid")" 2>/dev/null || true
    rm -f "$plant_folder/mosquitto.pid"
  fi
}
