"""The FastAPI peer of GET /api/status, for bench/: the same answer from the same database.

Usage: python3 status_peer.py DATABASE PORT   (Debian's python3-fastapi and python3-uvicorn)
"""
import sqlite3
import sys
import threading

import uvicorn
from fastapi import FastAPI

DATABASE = sys.argv[1]
VERSION = "bench"
app = FastAPI()
local = threading.local()


def connection():
    # One read-only connection per worker thread, as sqlite3 wants.
    if not hasattr(local, "db"):
        local.db = sqlite3.connect(f"file:{DATABASE}?mode=ro", uri=True)
    return local.db


@app.get("/api/status")
def status():
    rows = connection().execute("SELECT status, COUNT(*) n FROM tasks GROUP BY status")
    return {"version": VERSION, "dispatching": False, "active": 0,
            "counts": {status: n for status, n in rows}}


if __name__ == "__main__":
    uvicorn.run(app, host="127.0.0.1", port=int(sys.argv[2]), log_level="warning",
                access_log=False)
