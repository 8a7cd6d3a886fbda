"""Reads the "client" section of a release's product ini as the benchmark scripts need it.

Each line is STORED=MD5::SIZE for a file stored as installed, or
STORED=MD5::SIZE::INSTALLED_MD5::INSTALLED_SIZE::INSTALLED_PATH for one stored gzip-compressed;
MD5 and SIZE are those of the file on the mirror, which is what a download is checked against.
"""
import re
import sys
import urllib.parse

SECTION = "client"
MD5 = re.compile(r"^[0-9a-f]{32}$")


class ReleaseFile:
    def __init__(self, stored, fields):
        self.stored = stored
        self.md5 = fields[0]
        self.size = int(fields[1])
        compressed = len(fields) == 5
        self.installed_md5 = fields[2] if compressed else self.md5
        self.installed = fields[4] if compressed else stored


def read_files(path):
    """The section's files in the ini's order; exits with a message on anything unexpected."""
    files = []
    group = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(";"):
                continue
            if line.startswith("[") and line.endswith("]"):
                group = line[1:-1]
                continue
            if group != SECTION:
                continue
            key, value = line.split("=", 1)
            # Qt's INI writer: "\" separates subdirectories, unusual characters are %XX.
            stored = urllib.parse.unquote(key.replace("\\", "/"))
            fields = value.split("::")
            if (len(fields) not in (2, 5) or not MD5.match(fields[0]) or not fields[1].isdigit()
                    or stored.startswith("/") or ".." in stored.split("/")):
                sys.exit("%s: unexpected line %r" % (path, line))
            files.append(ReleaseFile(stored, fields))
    if not files:
        sys.exit("%s: no [%s] section" % (path, SECTION))
    return files
