#!/usr/bin/python3
"""A stand-in for the stemforge tool that waits until the file $STEMFORGE_TEST_GATE exists,
then runs the real tool ($STEMFORGE_TOOL) with its arguments. The server's start-up check
(a separation of silence.wav) waits too only when $STEMFORGE_TEST_GATE_WARMUP is set."""
import os
import sys
import time

warm_up = len(sys.argv) > 2 and os.path.basename(sys.argv[2]) == "silence.wav"
if not warm_up or os.environ.get("STEMFORGE_TEST_GATE_WARMUP"):
    while not os.path.exists(os.environ["STEMFORGE_TEST_GATE"]):
        time.sleep(0.02)
tool = os.environ["STEMFORGE_TOOL"]
os.execv(tool, [tool] + sys.argv[1:])
