#!/usr/bin/env python3
"""Writes a machine's worth of apps for GET /api/apps to read: a host folder holding

  apps/catalog-by-category.json    N app entries over the three convention categories, as installs
                                   write them, some promoted, a few failed or unverified
  apps/<category>/<appId>/         app.zuzod (a zip with the manifest and the workflow), Runs/ with
                                   0 to 8 run folders (run.json, events.jsonl), a README.md
  apps/.distributions/*.json       one registration per 50 apps, listing them and a project
  apps/_archive, apps/_incoming,   folders the scan passes over, and a few entries off the
  apps/notes.txt, apps/old/        convention that it reports
  projects/<name>/                 six desktop projects (sources, config, built artefacts)
  registry.json                    the service registry with four services
  profile.json                     the host profile naming all of these and two peer addresses

Usage: apps-catalog.py <host folder> <apps> <runtime manager base> <tessery base>
The same count always gives the same files.
"""
import io
import json
import os
import random
import sys
import zipfile

CATEGORIES = [("1-riva-zudavor", "Riva · Zudavor 工作流"), ("2-lw-codegen", "LW 代码生成"), ("3-general", "通用")]
WORDS = ["invoice", "parser", "report", "sync", "mail", "digest", "ledger", "crawler", "summary", "triage",
         "ticket", "calendar", "review", "scanner", "translate", "audit", "export", "import", "notify", "backup",
         "inventory", "forecast", "sales", "support", "contract", "pricing", "release", "metrics", "ocr", "chat"]
TITLE_WORDS = {"ocr": "OCR", "chat": "Chat"}
TEST_WORDS = ["smoke", "demo", "test", "tmp", "debug"]


def app_ids(n, rng):
    ids, seen = [], set()
    while len(ids) < n:
        parts = rng.sample(WORDS, 2)
        if rng.random() < 0.05:
            parts.insert(0, rng.choice(TEST_WORDS))
        app_id = "-".join(parts) + "-" + str(len(ids) + 1)
        if app_id not in seen:
            seen.add(app_id)
            ids.append(app_id)
    return ids


def title_of(app_id, rng):
    words = [TITLE_WORDS.get(w, w.capitalize()) for w in app_id.split("-")[:-1]]
    # Titles as people type them: camel-cased runs, capitals and digits beside letters.
    if rng.random() < 0.3:
        return "".join(words) + "V" + str(rng.randint(1, 3))
    return " ".join(words) + " 助手"


def zip_bundle(app_id, title):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("bundle.manifest.json", json.dumps({"appId": app_id, "title": title, "entries": {
            "primary": "workflow/main.json"}, "version": "1.0.0"}, ensure_ascii=False))
        z.writestr("workflow/main.json", json.dumps({"nodes": [{"id": f"n{i}", "kind": "step", "prompt": "x" * 120}
                                                              for i in range(12)]}))
    return out.getvalue()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def main():
    host, n, console_base, tessery_base = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    rng = random.Random(n)
    apps_root = os.path.join(host, "apps")
    projects_root = os.path.join(host, "projects")
    os.makedirs(apps_root, exist_ok=True)

    listed = {c: [] for c, _ in CATEGORIES}
    ids = app_ids(n, rng)
    for i, app_id in enumerate(ids):
        category = CATEGORIES[i % 3][0]
        title = title_of(app_id, rng)
        installed_at = f"2026-0{1 + i % 7}-{10 + i % 18:02d}T08:{i % 60:02d}:00.{i % 1000:03d}+00:00"
        entry = {
            "appId": app_id, "category": category, "dir": f"{category}/{app_id}", "entry": "workflow/main.json",
            "installedAt": installed_at, "migrationStatus": "installed", "preserved": rng.random() < 0.2,
            "source": "re-diru-3510-install", "title": title,
            "verified": f"installed via RE-Diru :3510 drag-drop {installed_at}",
            "description": f"{title}：按计划读取输入，生成结果并通知相关人员。",
            "tags": rng.sample(WORDS, 3), "owner": rng.choice(["ops", "finance", "support", "platform"]),
        }
        r = rng.random()
        if r < 0.04:
            entry["migrationStatus"] = "migration-failed"
        elif r < 0.07:
            del entry["verified"]
        elif r < 0.15:
            entry["promoted"] = True
        listed[category].append(entry)

        folder = os.path.join(apps_root, category, app_id)
        if rng.random() < 0.97:
            write(os.path.join(folder, "app.zuzod"), zip_bundle(app_id, title))
        write(os.path.join(folder, "README.md"), f"# {title}\n")
        for k in range(rng.randint(0, 8)):
            run = os.path.join(folder, "Runs", f"run_20260{1 + k % 7}1{k}T0{k}1500Z_{rng.getrandbits(24):06x}")
            write(os.path.join(run, "run.json"), json.dumps({"status": "succeeded", "exitCode": 0}))
            write(os.path.join(run, "events.jsonl"), "".join(json.dumps({"seq": s, "type": "step"}) + "\n"
                                                             for s in range(20)))
        if rng.random() < 0.1:
            write(os.path.join(folder, "Runs", "runner.log"), "started\n")

    catalog = {"schema": "lw-agent-apps-catalog/v1", "count": n, "generatedBy": "re-diru",
               "categories": [{"id": c, "title": t, "apps": sorted(listed[c], key=lambda e: e["appId"].encode())}
                              for c, t in CATEGORIES]}
    write(os.path.join(apps_root, "catalog-by-category.json"),
          json.dumps(catalog, ensure_ascii=False, indent=2, sort_keys=True) + "\n")
    write(os.path.join(apps_root, "README.md"), "# Agent apps\n")
    write(os.path.join(apps_root, "notes.txt"), "loose file\n")
    os.makedirs(os.path.join(apps_root, "old"), exist_ok=True)
    os.makedirs(os.path.join(apps_root, "_archive", "curated-out-20260710"), exist_ok=True)
    os.makedirs(os.path.join(apps_root, "_incoming"), exist_ok=True)

    projects = ["InvoiceDesk", "SalesForecast", "smoke_test_app", "CloneOfLedger", "batch_20260115", "客户门户"]
    for name in projects:
        p = os.path.join(projects_root, name)
        write(os.path.join(p, "Config", "ProjectConfig"), f"  gid-{name.lower()}\n")
        for sub, files in (("Apps", ["main.vx", "util.vx"]), ("Sections", ["header.sc"]), ("Theme", ["base.dov"])):
            for f in files:
                write(os.path.join(p, sub, f), "// source\n")
        if name == "InvoiceDesk":
            write(os.path.join(p, "artifacts", "forgebase", "manifest.json"), "{}")

    for d in range((n + 49) // 50):
        members = [{"id": app_id, "kind": "zuzod", "version": "1.0.0", "category": "3-general", "state": "installed"}
                   for app_id in ids[d * 50:(d + 1) * 50]]
        members.append({"kind": "lw", "source": f"C:\\Users\\dev\\Documents\\LWProjects\\{projects[d % 3]}",
                        "state": "installed"})
        reg = {"schemaVersion": "lw-distribution-registration-v1", "distId": f"suite-{d + 1}", "version": "1.0",
               "title": f"Suite {d + 1}", "installedAt": "2026-07-01T00:00:00+00:00", "status": "installed",
               "permissions": ["files.read"], "members": members}
        write(os.path.join(apps_root, ".distributions", f"suite-{d + 1}.json"), json.dumps(reg, indent=2))

    services = [{"id": s, "name": s.capitalize(), "layer": "base", "kind": "http", "dependsOn": [],
                 "notes": [f"{s} service"], "probe": None, "url": None} for s in ("factory", "gateway", "search", "docs")]
    write(os.path.join(host, "registry.json"), json.dumps({"schema": "lw-service-registry-export/v1",
                                                           "generatedAt": "2026-07-01T00:00:00Z",
                                                           "services": services}, indent=2))
    write(os.path.join(host, "profile.json"), json.dumps({
        "lwAgentAppsRoot": apps_root, "lwProjectsRoot": projects_root,
        "serviceRegistryPath": os.path.join(host, "registry.json"), "tesseryRoot": os.path.join(host, "tessery"),
        "runtimeManagerBase": console_base, "tesseryBase": tessery_base}, indent=2))


if __name__ == "__main__":
    main()
