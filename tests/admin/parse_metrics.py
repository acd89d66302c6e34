#!/usr/bin/env python3
"""Reads a Prometheus text exposition from the file named by the first argument with the
Prometheus client library's own parser, and prints every sample as one JSON object
{"name{label="value",...}": value}, labels in name order. Exits 1 with the parser's message when
the text does not parse."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

samples = {}
try:
    with open(sys.argv[1], encoding="utf-8") as exposition:
        for family in text_string_to_metric_families(exposition.read()):
            for sample in family.samples:
                labels = ",".join(f'{name}="{value}"' for name, value in sorted(sample.labels.items()))
                samples[f"{sample.name}{{{labels}}}"] = sample.value
except Exception as error:  # the parser raises several kinds
    print(f"the exposition does not parse: {error}", file=sys.stderr)
    sys.exit(1)
json.dump(samples, sys.stdout)
