"""What every part of the benchmark shares: the repository's root, the sizes of a full and a
quick run, the devserver's token and ids, the limiter's rates, the log line and the error that
ends a run."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KIB, MIB, GIB = 1 << 10, 1 << 20, 1 << 30
TOKEN = "bench-token"
DEVICE_ID = "123e4567-e89b-12d3-a456-426614174000"
PROJECT_ID = "00000000-0000-4000-8000-000000000001"
LIMITER_RATES = (1_000_000, 10_000_000, 50_000_000)  # bytes per second ("MB/s")

# files/file_size: the many-files case at 6 and 16 connections; many_*: more of the same
# size at 6; tiny_*: very many small ones at 16; small_uploads/small_upload_size: uploads
# started all at once.
FULL = dict(big=GIB, files=1000, file_size=64 * KIB, many_files=5000, many_size=64 * KIB,
            tiny_files=20000, tiny_size=4 * KIB, small_uploads=1000, small_upload_size=64 * KIB,
            rounds=5, window=10.0, load_part=16 * MIB)
QUICK = dict(big=64 * MIB, files=100, file_size=64 * KIB, many_files=500, many_size=64 * KIB,
             tiny_files=2000, tiny_size=4 * KIB, small_uploads=100, small_upload_size=64 * KIB,
             rounds=1, window=2.0, load_part=5 * MIB)
# The agent's part PUTs and service calls in flight across all its uploads; parallel curl gets
# as many.
UPLOADS_IN_FLIGHT = 64


def log(text):
    print(f"[bench] {text}", file=sys.stderr, flush=True)


class Failure(Exception):
    pass
