#!/usr/bin/env python3
"""The package managers' manifests that the packaging step writes: they
parse, they carry the archive's exact SHA256, the project's version and
the three architectures, their programs are in the archive, and a changed
archive changes them.

    manifests_test.py SOURCE_DIR PACKAGE_DIR
"""
import glob
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import zipfile

import yaml

failures = 0


def check(ok, what):
    global failures
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures += 1


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def programs(archive):
    with zipfile.ZipFile(archive) as z:
        return {n.replace("/", "\\") for n in z.namelist()}


def manifests(out, version):
    folder = os.path.join(out, "winget", "Vexlin.Vexlin", version)
    winget = {}
    for kind in ("", ".installer", ".locale.en-US"):
        with open(os.path.join(folder, "Vexlin.Vexlin" + kind + ".yaml")) as f:
            winget[kind] = yaml.safe_load(f)
    with open(os.path.join(out, "scoop", "vexlin.json")) as f:
        scoop = json.load(f)
    return winget, scoop


def check_manifests(out, archive, version, url):
    name = os.path.basename(archive)
    digest = sha256(archive)
    inside = programs(archive)
    winget, scoop = manifests(out, version)
    check([winget[k]["ManifestType"] for k in ("", ".installer", ".locale.en-US")]
          == ["version", "installer", "defaultLocale"], "winget: the three manifest types")
    check(all(m["PackageIdentifier"] == "Vexlin.Vexlin" and m["PackageVersion"] == version
              for m in winget.values()), "winget: one identifier, version " + version)
    installer = winget[".installer"]
    check(installer["InstallerType"] == "zip" and installer["NestedInstallerType"] == "portable",
          "winget: a portable program in a zip")
    by_arch = {i["Architecture"]: i for i in installer["Installers"]}
    check(sorted(by_arch) == ["arm64", "x64", "x86"], "winget: x64, x86 and arm64 installers")
    for arch, i in by_arch.items():
        check(i["InstallerSha256"].lower() == digest, f"winget {arch}: the archive's SHA256")
        check(i["InstallerUrl"] == url.rstrip("/") + "/" + name, f"winget {arch}: {i['InstallerUrl']}")
        nested = {f["RelativeFilePath"]: f["PortableCommandAlias"] for f in i["NestedInstallerFiles"]}
        check(nested == {arch + "\\vexlin.exe": "vexlin", arch + "\\vexlin-record.exe": "vexlin-record"}
              and set(nested) <= inside, f"winget {arch}: its programs, which the archive holds")
    check(scoop["version"] == version, "scoop: version " + version)
    check(sorted(scoop["architecture"]) == ["32bit", "64bit", "arm64"], "scoop: 64bit, 32bit and arm64")
    for key, arch in (("64bit", "x64"), ("32bit", "x86"), ("arm64", "arm64")):
        a = scoop["architecture"][key]
        check(a["hash"] == digest and a["url"] == url.rstrip("/") + "/" + name,
              f"scoop {key}: the archive's address and SHA256")
        check(a["bin"] == [arch + "\\vexlin.exe", arch + "\\vexlin-record.exe"]
              and set(a["bin"]) <= inside, f"scoop {key}: its programs, which the archive holds")
    return digest


def main():
    source, package = sys.argv[1:3]
    archives = glob.glob(os.path.join(package, "vexlin-*-windows.zip"))
    check(len(archives) == 1, "one archive in " + package)
    archive = archives[0]
    version = os.path.basename(archive)[len("vexlin-"):-len("-windows.zip")]
    with open(os.path.join(package, "SHA256SUMS")) as f:
        sums = dict(reversed(line.split()) for line in f if line.strip())
    check(sums.get(os.path.basename(archive)) == sha256(archive), "SHA256SUMS holds the archive's")
    with open(os.path.join(package, "manifests", "scoop", "vexlin.json")) as f:
        url = json.load(f)["architecture"]["64bit"]["url"].rsplit("/", 1)[0]
    built = check_manifests(os.path.join(package, "manifests"), archive, version, url)

    with tempfile.TemporaryDirectory() as work:
        changed = os.path.join(work, os.path.basename(archive))
        with zipfile.ZipFile(archive) as old, zipfile.ZipFile(changed, "w") as new:
            for item in old.infolist():
                new.writestr(item, old.read(item.filename))
            new.writestr("CHANGED.txt", "one more file\n")
        other_url = "https://downloads.example.org/vexlin/" + version
        subprocess.run(["cmake", "-DARCHIVE=" + changed, "-DVERSION=" + version,
                        "-DDOWNLOAD_URL=" + other_url, "-DOUT=" + work,
                        "-P", os.path.join(source, "cmake", "package_manifests.cmake")],
                       check=True, stdout=subprocess.DEVNULL)
        digest = check_manifests(work, changed, version, other_url)
        check(digest != built, "a changed archive changes the manifests' SHA256")

    if failures:
        sys.exit(1)
    print("ok: the manifests match the archive")


main()
