#!/usr/bin/env python3
"""The file work of GET /api/apps in Python, as the peer of re-diru's: reads and parses the same files
(the catalog, each app's Runs listing and bundle header, the agent-apps root, the projects, the
distribution registrations, the service registry) and builds and writes the same document. It does
not fetch the two peers; their failures are given as texts, as re-diru words a refused connection.

  apps-scan.py <profile.json> <console error> <projection error> time <seconds>
      scans again and again for about that long; prints each scan's microseconds, one a line
  apps-scan.py <profile.json> <console error> <projection error> check <re-diru's reply file>
      prints nothing when the reply holds the document built here, else the first difference
"""
import json
import os
import sys
import time
import unicodedata

CONVENTION = ("1-riva-zudavor", "2-lw-codegen", "3-general")
ALLOWED_FILES = ("catalog-by-category.json", "catalog-by-category.json.bak", "README.md")
TEST_WORDS = {"tmp", "test", "demo", "debug", "smoke", "autotest"}
ROGUE_DIR = "约定外目录（约定：仅三个类目目录）"
ROGUE_FILE = "散落 flat 文件（约定：一个 app 一个文件夹，禁 flat）"
DIST_SCHEMA = "lw-distribution-registration-v1"


def alnum(c):
    return c.isalpha() or unicodedata.category(c) in ("Nd", "Nl", "No")


def split_words(name):
    words, word = [], ""
    for i, c in enumerate(name):
        if not alnum(c):
            if word:
                words.append(word)
            word = ""
            continue
        if word:
            p, n = name[i - 1], name[i + 1] if i + 1 < len(name) else ""
            if (p.islower() and c.isupper()) or (p.isupper() and c.isupper() and n.islower()) \
                    or p.isalpha() != c.isalpha():
                words.append(word)
                word = ""
        word += c.lower()
    if word:
        words.append(word)
    return words


def text(v, name):
    m = v.get(name)
    return m if isinstance(m, str) else ""


def bundle_problems(root, category, app_id):
    problems = []
    if category not in CONVENTION:
        problems.append(f"类目 '{category}' 不在约定集 1-riva-zudavor / 2-lw-codegen / 3-general")
    if not app_id or app_id[0] == "-" or app_id[-1] == "-" or any(
            not ("a" <= c <= "z" or "0" <= c <= "9" or c == "-") for c in app_id):
        problems.append(f"appId '{app_id}' 不是 ASCII kebab-case")
    try:
        fd = os.open(os.path.join(root, category, app_id, "app.zuzod"), os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        problems.append("缺 app.zuzod bundle（约定：<category>/<app-id>/app.zuzod）")
        return problems
    try:
        head = os.read(fd, 4)
    except OSError:
        head = b""
    os.close(fd)
    if head != b"PK\x03\x04":
        problems.append("app.zuzod 不是有效 zip bundle（缺 PK 头 / 空文件）")
    return problems


def run_count(folder):
    try:
        with os.scandir(folder) as it:
            return sum(1 for e in it if e.is_dir(follow_symlinks=False))
    except OSError:
        return 0


def tier(entry, problems):
    verified = entry.get("verified")
    if problems or not (verified is True or (isinstance(verified, str) and verified.strip())) \
            or "failed" in text(entry, "migrationStatus"):
        return "broken"
    if entry.get("promoted") is True or entry.get("preserved") is True:
        return "curated"
    if TEST_WORDS.intersection(split_words(text(entry, "appId") + " " + text(entry, "title"))):
        return "test"
    return "standard"


def scan_catalog(root):
    source = os.path.join(root, "catalog-by-category.json")
    try:
        with open(source, "rb") as f:
            catalog = json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError) as e:
        return {"available": False, "error": str(e), "source": source}
    apps = []
    categories = catalog.get("categories") if isinstance(catalog, dict) else None
    for category in categories if isinstance(categories, list) else []:
        if not isinstance(category, dict) or not isinstance(category.get("apps"), list):
            continue
        cid, title = text(category, "id"), text(category, "title")
        for entry in category["apps"]:
            if not isinstance(entry, dict):
                apps.append(entry)
                continue
            record = dict(entry, categoryTitle=title)
            record.setdefault("category", cid)
            own = record["category"]
            effective, app_id = own if isinstance(own, str) else cid, text(record, "appId")
            problems = bundle_problems(root, effective, app_id)
            record.update(runCount=run_count(os.path.join(root, effective, app_id, "Runs")),
                          tier=tier(entry, problems), compliance={"ok": not problems, "problems": problems},
                          deployment="internal", state="deployed")
            apps.append(record)
    tiers = {t: 0 for t in ("broken", "curated", "standard", "test")}
    recommended = []
    for app in apps:
        t = app.get("tier") if isinstance(app, dict) and isinstance(app.get("tier"), str) else "standard"
        tiers[t] = tiers.get(t, 0) + 1
        if t in ("broken", "test") and isinstance(app.get("appId"), str):
            recommended.append(app["appId"])
    rogue = []
    with os.scandir(root) as it:
        for e in it:
            if e.name[0] in "._":
                continue
            folder = e.is_dir()
            if (folder and e.name in CONVENTION) or (not folder and e.name in ALLOWED_FILES):
                continue
            rogue.append({"kind": "dir" if folder else "file", "name": e.name,
                          "problem": ROGUE_DIR if folder else ROGUE_FILE})
    rogue.sort(key=lambda r: r["name"].encode())
    return {"apps": apps, "available": True, "count": len(apps),
            "recommendedArchive": {"appIds": recommended, "count": len(recommended)}, "rogue": rogue,
            "schema": catalog.get("schema") if isinstance(catalog, dict) else None, "source": source,
            "tiers": tiers}


def listing(folder):
    try:
        return os.listdir(folder)
    except OSError:
        return []


def scan_projects(root):
    projects = []
    with os.scandir(root) as it:
        for e in it:
            if not e.is_dir() or e.name[0] in "._":
                continue
            folder = e.path
            has_sources = any(n.rfind(".") > 0 and n[n.rfind(".") + 1:] == "vx" for n in listing(folder + "/Apps"))
            try:
                with open(folder + "/Config/ProjectConfig", "rb") as f:
                    gid = f.read().decode("utf-8").strip()
            except (OSError, UnicodeDecodeError):
                gid = ""
            if not has_sources and not gid:
                continue
            problems = ["项目目录名含非 ASCII 字符（LW 规范：English-only）"] if not e.name.isascii() else []
            for sub in ("Apps", "Sections", "Theme"):
                found = sorted((f"{sub}/{n}" for n in listing(f"{folder}/{sub}")
                                if n.endswith((".vx", ".sc", ".dov")) and not n.isascii()), key=str.encode)
                problems += [f + " 文件名含非 ASCII（LW 规范：文件名必须英文）" for f in found]
            words = split_words(e.name)
            name = e.name
            if problems:
                bucket = "noncompliant"
            elif {"test", "demo", "smoke"} & set(words):
                bucket = "test"
            elif "clone" in words:
                bucket = "clone"
            elif "20260" in name or len(name) - len(name.rstrip("0123456789")) >= 8:
                bucket = "generated-batch"
            else:
                bucket = "real"
            slug = "".join(c if c.isascii() and c.isalnum() else "-" for c in name.lower()).strip("-")
            projects.append({"bucket": bucket, "compliance": {"ok": not problems, "problems": problems},
                             "dir": os.path.join(root, name), "gid": gid,
                             "hasForgebaseArtifacts": os.path.exists(folder + "/artifacts/forgebase/manifest.json"),
                             "hasSources": has_sources, "id": name, "urn": "lw:lw-app:" + slug})
    projects.sort(key=lambda p: p["id"].encode())
    buckets = {b: 0 for b in ("clone", "generated-batch", "noncompliant", "real", "test")}
    for p in projects:
        buckets[p["bucket"]] += 1
    return {"available": True, "buckets": buckets, "count": len(projects), "projects": projects, "source": root}


def first_text(v, *names):
    if isinstance(v, dict):
        for n in names:
            m = v.get(n)
            if isinstance(m, str) and m.strip():
                return m.strip()
    return None


def alias(t):
    t = t.strip()
    if t.startswith("urn:"):
        return t[t.rfind(":") + 1:].split("@")[0].strip() or None
    parts = [p for p in t.replace("\\", "/").split("/") if p and p != "."]
    if parts and len(parts[0]) == 2 and parts[0][1] == ":":
        parts = parts[1:]
    return parts[-1].strip() if parts and parts[-1] != ".." else None


def copy(src, dst, names):
    for n in names:
        if n in src:
            dst[n] = src[n]


ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def index(table, aliases, record):
    for a in aliases:
        a = a.strip()
        if a:
            table[a] = table[a.translate(ASCII_LOWER)] = record


def look_up(table, candidates):
    for c in candidates:
        if c:
            found = table.get(c) or table.get(c.translate(ASCII_LOWER))
            if found:
                return found
    return None


def project_distributions(root, scan, projects, projection_error):
    catalog_index, project_index = {}, {}
    for app in scan["apps"]:
        key = first_text(app, "appId", "id")
        if key:
            state = {"state": app.get("state", "deployed"), "stateSource": "zuzod-catalog-floor",
                     "projectionError": projection_error}
            copy(app, state, ("armedInstanceId", "stateError", "category", "categoryTitle", "tier", "runCount",
                              "deployment"))
            index(catalog_index, [key], state)
    for p in projects.get("projects", []):
        state = {"state": "compiled" if p["hasForgebaseArtifacts"] else "source", "stateSource": "lw-projects"}
        copy(p, state, ("gid", "dir", "bucket", "hasSources", "hasForgebaseArtifacts"))
        index(project_index, [p["id"], p["gid"], alias(p["dir"]) or ""], state)
    folder = os.path.join(root, ".distributions")
    records, errors, files = [], [], 0
    for name in os.listdir(folder):
        if name.rfind(".") <= 0 or name[name.rfind(".") + 1:] != "json":
            continue
        files += 1
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            doc = json.loads(f.read().decode("utf-8"))
        if first_text(doc, "schemaVersion") != DIST_SCHEMA:
            errors.append({"error": "bad registration", "file": path})
            continue
        members = []
        for m in doc["members"]:
            kind = first_text(m, "kind") or "unknown"
            rec = {"id": first_text(m, "id", "appId", "projectId") or "<missing-id>", "kind": kind}
            for key, names in (("version", ("version",)), ("source", ("source", "resolvedSource")),
                               ("declaredCategory", ("category", "categoryDeclared")),
                               ("installerState", ("state", "installerState"))):
                if first_text(m, *names):
                    rec[key] = first_text(m, *names)
            candidates = [first_text(m, "id", "appId", "projectId")] + [
                alias(first_text(m, n)) for n in ("resolvedSource", "source", "targetDir", "dir", "projectDir")
                if first_text(m, n)]
            table = catalog_index if kind == "zuzod" else project_index
            found = look_up(table, candidates)
            if found:
                copy(found, rec, ("state", "stateSource", "stateError", "projectionError", "armedInstanceId",
                                  "category", "categoryTitle", "tier", "runCount", "deployment", "gid", "dir",
                                  "projectDir", "url", "port", "bucket", "hasSources", "hasForgebaseArtifacts"))
            elif kind == "zuzod":
                rec.update(state="missing", stateSource="zuzod-catalog-missing", stateError=(
                    "zuzod member is registered in the Distribution but absent from LWAgentApps catalog"))
            else:
                rec.update(state=rec.get("installerState", "reference-registered"),
                           stateSource="distribution-registration", note=(
                               "lwApps v1 records source references until runtime-manager registration API is "
                               "specified"))
            members.append(rec)
        record = {"id": first_text(doc, "distId", "id"), "version": first_text(doc, "version"), "source": path,
                  "title": first_text(doc, "title") or first_text(doc, "distId", "id"), "members": members,
                  "memberSummary": {"count": len(members),
                                    "failed": sum(1 for m in members if m.get("state") == "failed")}}
        copy(doc, record, ("armProposals", "baseCapabilities", "entitlement", "installedAt", "permissions", "status"))
        records.append(record)
    records.sort(key=lambda r: (r["id"] + "@" + r["version"]).encode())
    return records, {"available": True, "count": len(records), "errors": errors, "files": files, "missing": False,
                     "schema": DIST_SCHEMA, "source": folder}


def system_services(path):
    with open(path, "rb") as f:
        registry = json.loads(f.read().decode("utf-8"))
    services = [{"canStart": s.get("launch") is not None, "dependsOn": s.get("dependsOn", []), "dev": None,
                 "id": s["id"], "kind": s["kind"], "layer": s["layer"], "managed": s.get("managed", False),
                 "name": s["name"], "notes": s.get("notes", []), "probe": s.get("probe"), "real": None,
                 "startPort": None, "url": s.get("url")} for s in registry["services"]]
    return {"registry": {"available": True, "generatedAt": registry.get("generatedAt"), "schema": registry["schema"],
                         "source": path}, "services": services}


def overview(profile, console_error, projection_error):
    scan = scan_catalog(profile["lwAgentAppsRoot"])
    projects = scan_projects(profile["lwProjectsRoot"])
    distributions, registry = project_distributions(profile["lwAgentAppsRoot"], scan, projects, projection_error)
    return {"distributionRegistry": registry, "distributions": distributions, "lwApps": console_error,
            "lwProjects": projects, "systemServices": system_services(profile["serviceRegistryPath"]),
            "zuzodApps": scan}


def reply_bytes(doc):
    return json.dumps(doc, ensure_ascii=False, sort_keys=True, separators=(",", ":")).encode()


def first_difference(a, b, at="$"):
    if type(a) is not type(b):
        return f"{at}: {json.dumps(a, ensure_ascii=False)[:200]} / {json.dumps(b, ensure_ascii=False)[:200]}"
    if isinstance(a, dict):
        for k in sorted(set(a) | set(b)):
            if k not in a or k not in b:
                return f"{at}.{k}: present only in {'re-diru' if k in a else 'the script'}"
            d = first_difference(a[k], b[k], f"{at}.{k}")
            if d:
                return d
    elif isinstance(a, list):
        if len(a) != len(b):
            return f"{at}: {len(a)} elements / {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            d = first_difference(x, y, f"{at}[{i}]")
            if d:
                return d
    elif a != b:
        return f"{at}: {json.dumps(a, ensure_ascii=False)} / {json.dumps(b, ensure_ascii=False)}"
    return None


def main():
    profile_path, console_error, projection_error, mode, arg = sys.argv[1:6]
    with open(profile_path) as f:
        profile = json.load(f)
    console = {"available": False, "error": console_error, "source": profile["runtimeManagerBase"] + "/api/console"}
    if mode == "check":
        with open(arg, "rb") as f:
            reply = json.loads(f.read())
        reply["zuzodApps"].pop("projection", None)
        ours = json.loads(reply_bytes(overview(profile, console, projection_error)))
        diff = first_difference(reply, ours)
        if diff:
            print(diff)
        return
    reply_bytes(overview(profile, console, projection_error))  # warm-up, not counted
    deadline = time.perf_counter() + float(arg)
    out = []
    while True:
        t0 = time.perf_counter_ns()
        reply_bytes(overview(profile, console, projection_error))
        out.append((time.perf_counter_ns() - t0) / 1000)
        if time.perf_counter() > deadline and len(out) >= 5:
            break
    print("\n".join(f"{t:.1f}" for t in out))


if __name__ == "__main__":
    main()
