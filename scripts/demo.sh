#!/usr/bin/env bash
# The demo: a simulated plant (the runtime stand-in), the local Azure receiver
# azure-local and skyvane-gateway on this machine. The gateway sends the
# plant's values to a Service Bus queue (JSON) and an Event Hub (BOND) of
# azure-local; afterwards the demo shows what arrived.
# With --plant modbus the plant is a Modbus TCP device instead: Debian's
# pymodbus server on loopback, its registers changed every half second, read
# by the runtime stand-in's Modbus source; 4 s before the end the device is
# stopped and the rows show the "no communication" status bit.
# With --plant mqtt the plant is Debian's mosquitto broker on a free loopback
# port: the runtime subscribes it (tarvo/examples/mqtt-plant.json) and a
# publisher (mosquitto_pub) sends plant values; halfway through the broker is
# stopped for 2 s, and the rows show the "no communication" status bit.
# Usage: bash scripts/demo.sh [--duration SECONDS] [--plant modbus|mqtt]   (default 20 s, simulated plant)
# Files of the last run stay in build/release/demo/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

duration=20
plant=simulated
while (($#)); do
  case "$1" in
    --duration) duration=${2:?--duration needs a number of seconds}; shift 2 ;;
    --plant) plant=${2:?--plant needs modbus or mqtt}; shift 2 ;;
    *) echo "demo: unknown argument '$1' (usage: bash scripts/demo.sh [--duration SECONDS] [--plant modbus|mqtt])" >&2; exit 2 ;;
  esac
done
[[ "$duration" =~ ^[0-9]+$ && "$duration" -gt 0 ]] || { echo "demo: --duration needs whole seconds above 0" >&2; exit 2; }
case "$plant" in
  simulated|mqtt) ;;
  modbus) ((duration >= 10)) || { echo "demo: --plant modbus needs --duration 10 or more" >&2; exit 2; } ;;
  *) echo "demo: unknown plant '$plant' (modbus, mqtt)" >&2; exit 2 ;;
esac

source "$top/scripts/azure-local.sh"
source "$top/scripts/demo-plants.sh"
prepare_release_run "$top" demo
demo=$run_folder
trap 'stop_plant; stop_azure_local' EXIT
start_azure_local "$bin" "$demo/azure-local.err" --record "$demo/rows.jsonl" || exit 1
port=$azure_port
connection=$azure_connection
project="$top/tarvo/examples/plant.json"
if [[ "$plant" == modbus ]]; then
  source "$top/scripts/demo-modbus.sh"
  trap 'stop_azure_local; stop_modbus_plant' EXIT
  start_modbus_plant "$demo" "$duration"
fi
variables="COUNT=5
NAME_0=Plant#Tank1.Level
NAME_1=Plant#Pump1.Speed
NAME_2=Plant#Pump1.State
NAME_3=Plant#Pump1.Alarm
NAME_4=Utilities#Power.Total"
if [[ "$plant" == mqtt ]]; then
  start_mqtt_plant "$top" "$demo" "$duration" || exit 1
  project=$plant_project
  variables=$plant_variables
fi

cat > "$demo/settings.ini" <<INI
[Azure]
INTEGRITYPERIOD=5

[VARIABLES]
$variables

[CONNECTIONS]
COUNT=2
; a Service Bus queue, JSON bodies
CONN_0=$connection
QUEUE_0=values
MODE_0=0
FORMAT_0=1
; an Event Hub, Bond Compact Binary bodies
CONN_1=$connection
QUEUE_1=plant-hub
MODE_1=1
FORMAT_1=2
INI

# The module's log goes to a file; standard error keeps the gateway's own errors.
cat > "$demo/brennic.ini" <<INI
[file]
path = $demo/gateway.log
[stderr]
enabled = no
INI

echo "demo: azure-local listens on 127.0.0.1:$port"
echo "demo: skyvane-gateway sends 5 variables of ${project#"$top"/} for $duration s"
echo "demo: to the queue 'values' (JSON) and the Event Hub 'plant-hub' (BOND)"
echo
BRENNIC_CONFIG="$demo/brennic.ini" "$bin/skyvane-gateway" run --ini "$demo/settings.ini" \
  --simulate "$project" --duration "$duration" --status-interval 5 \
  --metrics-file "$demo/gateway.prom" | tee "$demo/gateway.out"
stop_plant
stop_azure_local  # the receiver writes out its record file as it ends

echo
echo "demo: what arrived at azure-local"
missing=0
for target in "values|Service Bus queue, JSON" "plant-hub|Event Hub, BOND"; do
  entity=${target%%|*}
  count=$(jq -s --arg e "$entity" 'map(select(.entity == $e)) | length' "$demo/rows.jsonl")
  echo "  $entity (${target#*|}): $count rows, the last ones"
  jq -r -s --arg e "$entity" 'map(select(.entity == $e)) | .[-3:][] |
    "    \(.project)#\(.variable) = \(if .isText then .text else .value end)  at \(.time | todate) + \(.milliseconds) ms, status \(.status)"' \
    "$demo/rows.jsonl"
  ((count > 0)) || missing=1
done
if [[ "$plant" == modbus ]]; then
  echo "  rows with the no-communication bit (0x1000000000000) after the device stopped:"
  jq -r -s 'map(select(.entity == "values" and .status != 0)) | .[-5:][] |
    "    \(.project)#\(.variable) = \(.value)  status \(.status)"' "$demo/rows.jsonl"
fi
echo
if [[ "$plant" == mqtt ]]; then
  echo "demo: rows with the 'no communication' bit (status 0x1000000000000) while the broker was away:"
  jq -r -s 'map(select(.entity == "values" and .status == 281474976710656)) | .[:5][] |
    "    \(.project)#\(.variable) = \(if .isText then .text else .value end)  at \(.time | todate), status \(.status)"' \
    "$demo/rows.jsonl"
  echo
fi
echo "demo: the gateway's status lines"
grep ' status: ' "$demo/gateway.out" | sed 's/^/  /'
echo
echo "demo: files in $demo (settings.ini, rows.jsonl, gateway.log, gateway.prom)"
if ((missing)); then
  echo "demo: FAILED: a target received no rows (see $demo/gateway.log)" >&2
  exit 1
fi
