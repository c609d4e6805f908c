#!/usr/bin/env python3
"""A real `trivexd --simulate`'s answers checked against the OpenAPI document's schemas by
Debian's python3-jsonschema, a reading of the schemas independent of the C++ tests' own.

The document's schemas (OpenAPI 3.0.3) become JSON Schema the way 3.0.3 defines them:
`nullable: true` adds null to the type (an enum must still list null for null to pass), and
$refs point into the document. Every object schema that lists its properties and says nothing
of others is closed (additionalProperties false), so that a field the service sends and the
document does not describe fails too.

    answers_check.py TRIVEXD LIBRARY OPENAPI.json WORK-FOLDER
"""
import copy
import http.client
import json
import pathlib
import re
import subprocess
import sys

import jsonschema

TRIVEXD, LIBRARY, DOCUMENT, WORK = sys.argv[1:5]


def to_json_schema(node):
    """The OpenAPI 3.0.3 schema object as JSON Schema (draft 4 keywords)."""
    if isinstance(node, list):
        return [to_json_schema(item) for item in node]
    if not isinstance(node, dict):
        return node
    if "$ref" in node:  # siblings of a $ref are ignored
        return {"$ref": node["$ref"]}
    schema = {key: to_json_schema(value) for key, value in node.items()
              if key not in ("nullable", "description", "example")}
    if node.get("nullable") and "type" in node:
        schema["type"] = [node["type"], "null"]
    if "properties" in node and "additionalProperties" not in node:
        schema["additionalProperties"] = False
    return schema


def converted(document):
    result = copy.deepcopy(document)
    for name, schema in document["components"]["schemas"].items():
        result["components"]["schemas"][name] = to_json_schema(schema)
    return result


def answer_schema(document, path, method, status):
    responses = document["paths"][path][method]["responses"]
    answer = responses.get(str(status))
    if answer is None:
        return None
    if "$ref" in answer:
        answer = document["components"]["responses"][answer["$ref"].split("/")[-1]]
    for kind in ("application/json", "application/problem+json"):
        if kind in answer.get("content", {}):
            return to_json_schema(answer["content"][kind]["schema"])
    return None


def main():
    with open(DOCUMENT, encoding="utf-8") as file:
        document = json.load(file)
    resolver = jsonschema.RefResolver("", converted(document))
    work = pathlib.Path(WORK)
    work.mkdir(parents=True, exist_ok=True)
    for stale in work.glob("journal.db*"):
        stale.unlink()
    service = subprocess.Popen(
        [TRIVEXD, "--simulate", "--sim-time-scale", "50", "--listen", "127.0.0.1:0",
         "--database", str(work / "journal.db"), "--token-file", str(work / "token"),
         "--library", LIBRARY],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    failures = []
    try:
        line = service.stdout.readline()  # "trivexd: serving http://127.0.0.1:PORT/ ..."
        match = re.search(r"127\.0\.0\.1:([0-9]+)/", line)
        if not match:
            print(f"trivexd did not serve: {line!r}")
            return 1
        port = int(match.group(1))
        token = (work / "token").read_text(encoding="utf-8").strip()

        def call(method, path, body=None, key=None):
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            headers = {"Authorization": f"Bearer {token}"}
            if body is not None:
                headers["Content-Type"] = "application/json"
            if key:
                headers["Idempotency-Key"] = key
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            text = response.read().decode("utf-8")
            connection.close()
            return response.status, response.getheader("Content-Type", ""), text

        def check(method, template, path, body=None, key=None):
            status, kind, text = call(method.upper(), path, body, key)
            schema = answer_schema(document, template, method, status)
            if schema is None:
                failures.append(f"{method.upper()} {path}: {status} is not a documented answer")
                return None
            if "json" not in kind:
                failures.append(f"{method.upper()} {path}: {status} answered as {kind}")
                return None
            value = json.loads(text)
            validator = jsonschema.Draft4Validator(schema, resolver=resolver)
            for error in validator.iter_errors(value):
                where = "/".join(str(part) for part in error.absolute_path)
                failures.append(f"{method.upper()} {path} {status} at /{where}: {error.message}")
            return value

        # A sale that is open (figures and source still null), then every read.
        service.stdin.write("1 lift 1 2\n")
        service.stdin.flush()
        sale = None
        for attempt in range(200):
            status, _, text = call("GET", "/api/v1/dispensers/1/1")
            if status == 200 and json.loads(text).get("nozzle") == 2:
                sale = check("post", "/api/v1/dispensers/{line}/{address}/authorise",
                             "/api/v1/dispensers/1/1/authorise",
                             '{"nozzle": 2, "volume": 2.00}', "answers-1")
                break
            call("GET", "/api/v1/lines")  # a request is the only wait: no sleep
        if sale is None:
            failures.append("dispenser 1 on line 1 never called, so no sale was made")
        reads = [("/api/v1/dispensers", "/api/v1/dispensers"),
                 ("/api/v1/dispensers/{line}/{address}", "/api/v1/dispensers/1/1"),
                 ("/api/v1/prices", "/api/v1/prices"),
                 ("/api/v1/sales", "/api/v1/sales"),
                 ("/api/v1/sales/{id}", "/api/v1/sales/1"),
                 ("/api/v1/totalizers", "/api/v1/totalizers"),
                 ("/api/v1/lines", "/api/v1/lines"),
                 ("/healthz", "/healthz"),
                 ("/api/v1/sales/{id}", "/api/v1/sales/999"),
                 ("/api/v1/dispensers/{line}/{address}", "/api/v1/dispensers/1/33")]
        for template, path in reads:
            check("get", template, path)
        check("put", "/api/v1/prices/{grade}", "/api/v1/prices/1", '{"price": 57.10}')
        check("post", "/api/v1/dispensers/{line}/{address}/stop", "/api/v1/dispensers/1/1/stop")
    finally:
        service.stdin.close()
        service.terminate()
        service.wait(timeout=60)
    for failure in failures:
        print(failure)
    print(f"{len(failures)} answer(s) do not fit the document" if failures
          else "every answer fits the document")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
