#!/usr/bin/env bash
# Renders the three splits in the order the trainer needs them. Resumable: re-run to go on.
#   models/data/render_all.sh [TRAIN_SONGS] [TEST_SONGS]     (JOBS=12 by default)
# train/DONE is written once the first TRAIN_SONGS songs, valid/ and test/ exist.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
train=${1:-500}
test=${2:-100}
jobs=${JOBS:-12}
py=/usr/bin/python3
$py "$here/render.py" --split train --count "$train" --jobs "$jobs"
$py "$here/render.py" --split valid --count 12 --jobs "$jobs" --done
$py "$here/render.py" --split test --count "$test" --jobs "$jobs" --done
$py "$here/render.py" --split train --count "$train" --jobs "$jobs" --done
$py "$here/render.py" --real
