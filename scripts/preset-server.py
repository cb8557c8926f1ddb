#!/usr/bin/env python3
"""Sets the clinic server address in the web view storage of a development profile.

    scripts/preset-server.py CONFIG_FOLDER URL

CONFIG_FOLDER is the program's config folder of that profile ($XDG_CONFIG_HOME/dev.vantrel.quorvel).
The address goes where the page keeps the one the user chooses on the login page ("서버 주소
바꾸기"), so the program starts at the login page with it filled in; as on that page, a changed
address drops the login kept for the old one. Run it only while the program is not running on
that profile: the web view holds its storage open.

The storage is WebKit's: an SQLite table per origin. A profile whose web view has stored nothing
yet gets the legacy file, which WebKit moves into its own layout the first time the page opens
its storage.
"""

import os
import pathlib
import sqlite3
import sys

ORIGIN_ID = "quorvel_localhost_0"  # quorvel://localhost as WebKit names origins in file names
SERVER_KEY = "qv.server_url"
LOGIN_KEYS = ("qv.token", "qv.user")


def storage_files(webview_data: pathlib.Path) -> list[pathlib.Path]:
    """The page's storage files: WebKit's per-origin ones, else the legacy file to create."""
    found = []
    for db in sorted(webview_data.glob("storage/*/*/LocalStorage/localstorage.sqlite3")):
        origin = db.parent.parent / "origin"
        text = origin.read_bytes() if origin.is_file() else b""
        if b"quorvel" in text and b"localhost" in text:
            found.append(db)
    return found or [webview_data / "localstorage" / f"{ORIGIN_ID}.localstorage"]


def preset(db: pathlib.Path, url: str) -> None:
    db.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
    with sqlite3.connect(db) as con:
        con.execute(
            "CREATE TABLE IF NOT EXISTS ItemTable "
            "(key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB NOT NULL ON CONFLICT FAIL)"
        )
        row = con.execute("SELECT value FROM ItemTable WHERE key = ?", (SERVER_KEY,)).fetchone()
        # WebKit keeps values as UTF-16 text.
        if row is None or bytes(row[0]).decode("utf-16-le", "replace") != url:
            con.executemany("DELETE FROM ItemTable WHERE key = ?", [(k,) for k in LOGIN_KEYS])
            con.execute(
                "INSERT INTO ItemTable (key, value) VALUES (?, ?)",
                (SERVER_KEY, url.encode("utf-16-le")),
            )
    db.chmod(0o600)


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    config, url = pathlib.Path(sys.argv[1]), sys.argv[2]
    os.umask(0o077)  # folders and files as private as the program's own
    for db in storage_files(config / "webview" / "data"):
        preset(db, url)
    return 0


if __name__ == "__main__":
    sys.exit(main())
