#!/usr/bin/python3
"""An independent WebRTC peer (aiortc) for interoperability tests.

    aiortc_peer.py offer|answer [--fast-consent]

Descriptions travel on stdin/stdout as frames: the length in decimal, a
newline, then that many bytes. As offerer it creates the channel "data";
as answerer it takes the channel the other side opens. On the open channel
it sends "hello from aiortc", then echoes every message it receives, text
as text and binary as binary. It ends when stdin closes.

--fast-consent checks the peer's consent (RFC 7675) every half second and
gives up after four unanswered checks, instead of every 5 s and after 6.
"""
import asyncio
import logging
import sys

import aioice.ice

from aiortc import RTCPeerConnection, RTCSessionDescription

log = logging.getLogger(__name__)


def write_frame(text):
    data = text.encode()
    sys.stdout.buffer.write(b"%d\n" % len(data) + data)
    sys.stdout.buffer.flush()


def read_frame():
    header = sys.stdin.buffer.readline()
    if not header:
        raise EOFError("no description on stdin")
    return sys.stdin.buffer.read(int(header)).decode()


def bind(channel):
    def on_open():
        log.info("channel %s open", channel.label)
        channel.send("hello from aiortc")

    @channel.on("message")
    def on_message(message):
        log.info("echoing %s of %d", type(message).__name__, len(message))
        channel.send(message)

    if channel.readyState == "open":
        on_open()
    else:
        channel.on("open", on_open)


async def main(role):
    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection()

    @pc.on("datachannel")
    def on_datachannel(channel):
        bind(channel)

    @pc.on("iceconnectionstatechange")
    def on_state():
        log.info("ICE connection state %s", pc.iceConnectionState)

    if role == "offer":
        bind(pc.createDataChannel("data"))
        await pc.setLocalDescription(await pc.createOffer())
        write_frame(pc.localDescription.sdp)
        answer = await loop.run_in_executor(None, read_frame)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    else:
        offer = await loop.run_in_executor(None, read_frame)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        write_frame(pc.localDescription.sdp)

    # Until the test closes our stdin.
    await loop.run_in_executor(None, sys.stdin.buffer.read)
    await pc.close()


if __name__ == "__main__":
    if "--fast-consent" in sys.argv:
        aioice.ice.CONSENT_INTERVAL = 0.5
        aioice.ice.CONSENT_FAILURES = 4
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr, format="aiortc: %(message)s")
    logging.getLogger().handlers[0].setLevel(logging.INFO)
    logging.getLogger(__name__).setLevel(logging.INFO)
    asyncio.run(main(sys.argv[1]))
