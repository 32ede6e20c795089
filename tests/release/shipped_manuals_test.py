#!/usr/bin/env python3
"""The manuals in the release archive: every relative link in its
README.md, SECURITY.md and docs/*.md leads to a file or folder the archive
holds (and
a link's #section to a heading of that file); an archive made without the
project's address says where to look, with no placeholder left in a
command; and with an address, the address fills each place.

    shipped_manuals_test.py SOURCE_DIR ARCHIVE
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

import glob

# The manuals the archive carries, as the source has them.
def manuals(source):
    pages = sorted(os.path.relpath(p, source) for p in glob.glob(os.path.join(source, "docs", "*.md")))
    return ["README.md", "SECURITY.md"] + pages
failures = 0


def check(ok, what):
    global failures
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures += 1


def slug(heading):
    """The anchor the forge gives a heading."""
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(text):
    return {slug(m.group(1)) for m in re.finditer(r"^#+ (.+)$", text, re.M)}


def links(text):
    """The targets of the inline links outside code."""
    prose = re.sub(r"`[^`\n]*`", "", text)
    prose = re.sub(r"^(    |\t).*$", "", prose, flags=re.M)
    return re.findall(r"\]\(([^)\s]+)\)", prose)


def broken_links(names, texts):
    folders = {n.rstrip("/") for n in names if n.endswith("/")}
    folders |= {os.path.dirname(n) for n in names}
    bad = []
    for manual, text in texts.items():
        for target in links(text):
            if re.match(r"[a-z]+:", target):
                continue
            path, _, section = target.partition("#")
            path = os.path.normpath(os.path.join(os.path.dirname(manual), path)) if path else manual
            if path not in names and path not in folders:
                bad.append(f"{manual}: {target} is not in the archive")
            elif section and path in texts and section not in anchors(texts[path]):
                bad.append(f"{manual}: {target} names no heading of {path}")
    return bad


def fill(source, texts, url):
    """The manuals as the packaging writes them for URL."""
    with tempfile.TemporaryDirectory() as staged:
        for name, text in texts.items():
            os.makedirs(os.path.dirname(os.path.join(staged, name)), exist_ok=True)
            with open(os.path.join(staged, name), "w") as f:
                f.write(text)
        p = subprocess.run(["cmake", "-DCPACK_TEMPORARY_DIRECTORY=" + staged,
                            "-DCPACK_VEXLIN_PROJECT_URL=" + url,
                            "-P", os.path.join(source, "cmake", "project_address.cmake")],
                           capture_output=True, text=True)
        if p.returncode != 0:
            return None, p.stderr
        out = {}
        for name in texts:
            with open(os.path.join(staged, name)) as f:
                out[name] = f.read()
        return out, p.stderr


def main():
    source, archive = sys.argv[1:3]
    MANUALS = manuals(source)
    with zipfile.ZipFile(archive) as z:
        names = set(z.namelist())
        missing = [m for m in MANUALS if m not in names]
        check(not missing, "the archive carries every manual" + (f": lacks {missing}" if missing else ""))
        shipped = {m: z.read(m).decode() for m in MANUALS if m in names}

    bad = broken_links(names, shipped)
    check(not bad, "every relative link of the shipped manuals is in the archive"
          + "".join("\n    " + b for b in bad))
    check(broken_links(names, {"README.md": "[x](docs/none.md) [y](SECURITY.md#no-such)",
                               "SECURITY.md": "# Security\n"})
          == ["README.md: docs/none.md is not in the archive",
              "README.md: SECURITY.md#no-such names no heading of SECURITY.md"],
          "a link to a missing file or heading is found")

    # Built without an address (as the test command builds it).
    text = "".join(shipped.values())
    check(not re.search(r"OWNER|<!-- address|@VEXLIN_", text),
          "made without an address: no placeholder and no mark left")
    marks = sum(open(os.path.join(source, m)).read().count("<!-- address: without -->")
                for m in MANUALS)
    check(marks > 0 and text.count("release page") == marks,
          f"made without an address: each of the {marks} places says where to look")

    # The same manuals, as made with an address.
    texts = {}
    for m in MANUALS:
        with open(os.path.join(source, m)) as f:
            texts[m] = f.read()
    security = texts["SECURITY.md"]
    url = "https://forge.example/acme/vexlin"
    filled, err = fill(source, texts, url + "/")
    if filled is None:
        check(False, "the address is filled in: " + err)
    else:
        text = "".join(filled.values())
        want = ["--repo acme/vexlin", url + "/releases", url + "/issues",
                url + "/security/advisories/new"]
        missing = [w for w in want if w not in text]
        check(not missing, "with an address, each place names it" + (f": lacks {missing}" if missing else ""))
        check(not re.search(r"OWNER|<!-- address|@VEXLIN_|release page", text),
              "with an address: no placeholder, mark or words for its absence left")
    for wrong in ("http://forge.example/acme/vexlin", "https://forge.example/vexlin"):
        filled, err = fill(source, texts, wrong)
        check(filled is None and "HOST/OWNER/NAME" in err, "an address not of the form is refused: " + wrong)
    filled, err = fill(source, dict(texts, **{"SECURITY.md": security.replace("\n-->\n", "\n")}), url)
    check(filled is None and "missing" in err, "a form left open is refused")

    if failures:
        sys.exit(1)
    print("ok: the shipped manuals")


main()
