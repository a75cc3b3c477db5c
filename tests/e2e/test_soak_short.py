"""The soak under faults, in its short form: twenty seconds of the eight
clients, the broken and stalled clients and the misbehaving cores, with every
check of the full run. Ping latency is reported but not judged here, since
this run shares the machine with the rest of the suite (and may drive an
instrumented build)."""

import os
import subprocess
import sys

from e2e_support import parse_args

SOAK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak", "soak.py")

if __name__ == "__main__":
    args = parse_args()
    done = subprocess.run([sys.executable, SOAK, "--helper", args.helper, "--core", args.core,
                           "--seconds", "20", "--checkpoint-every", "5", "--latency-report-only"])
    sys.exit(done.returncode)
