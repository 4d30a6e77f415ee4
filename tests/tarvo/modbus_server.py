#!/usr/bin/python3
"""A Modbus TCP server for tests and benchmarks: Debian's pymodbus, on loopback.

Usage: modbus_server.py [--port N] [--holes A,B,...] [--failing A,B,...]

Prints "port N" once it listens (port 0: a free one). Then reads commands from
standard input, one a line, and answers each with one line:
  hr|ir|co|di ADDRESS VALUE...   set holding/input registers, coils, discrete inputs -> "ok"
  requests                       read requests served or refused so far -> "requests N"
  reset                          count from 0 again -> "ok"
It ends when its standard input closes. Addresses in --holes are refused with
exception 2 (illegal data address) in every table, as a device does for an
address it does not have; a read that includes an address in --failing gets
exception 4 (server device failure).
"""
import argparse
import asyncio
import logging
import sys
import threading

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncTcpServer

TABLES = {"co": 1, "di": 2, "hr": 3, "ir": 4}


class CountingContext(ModbusSlaveContext):
    """Counts requests and refuses the hole addresses."""

    def __init__(self, holes, failing, **kwargs):
        super().__init__(**kwargs)
        self.holes = holes
        self.failing = failing
        self.requests = 0
        self.lock = threading.Lock()

    def validate(self, fc_as_hex, address, count=1):
        with self.lock:
            self.requests += 1
        if any(address <= hole < address + count for hole in self.holes):
            return False
        return super().validate(fc_as_hex, address, count)

    def getValues(self, fc_as_hex, address, count=1):
        if any(address <= bad < address + count for bad in self.failing):
            raise RuntimeError("failing address")  # pymodbus answers exception 4
        return super().getValues(fc_as_hex, address, count)


def block():
    return ModbusSequentialDataBlock(0, [0] * 65536)


def serve_commands(context, loop, stop):
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] in TABLES and len(words) >= 3:
            values = [int(w, 0) for w in words[2:]]
            context.setValues(TABLES[words[0]], int(words[1], 0), values)
            answer = "ok"
        elif words[0] == "requests":
            with context.lock:
                answer = f"requests {context.requests}"
        elif words[0] == "reset":
            with context.lock:
                context.requests = 0
            answer = "ok"
        else:
            answer = "error unknown command"
        print(answer, flush=True)
    loop.call_soon_threadsafe(stop.set)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--holes", default="")
    parser.add_argument("--failing", default="")
    options = parser.parse_args()
    logging.disable(logging.CRITICAL)
    holes = {int(h, 0) for h in options.holes.split(",") if h}
    failing = {int(f, 0) for f in options.failing.split(",") if f}
    context = CountingContext(holes, failing, di=block(), co=block(), hr=block(), ir=block(), zero_mode=True)
    server = await StartAsyncTcpServer(
        context=ModbusServerContext(slaves=context, single=True),
        address=("127.0.0.1", options.port),
        defer_start=True,
        allow_reuse_address=True,
    )
    serving = asyncio.ensure_future(server.serve_forever())
    await server.serving
    print(f"port {server.server.sockets[0].getsockname()[1]}", flush=True)
    stop = asyncio.Event()
    threading.Thread(target=serve_commands, args=(context, asyncio.get_running_loop(), stop), daemon=True).start()
    await stop.wait()
    await server.server_close()
    serving.cancel()


if __name__ == "__main__":
    asyncio.run(main())
