#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Checks the links of README.md and docs/*.md: every file linked exists,
# and every #anchor names a heading of its file (as GitHub makes them).
#   scripts/check-doc-links.py      (from the source tree; exit 1 on a bad link)
import pathlib
import re
import sys

LINK = re.compile(r'\]\(([^)\s]+)\)')
FENCE = re.compile(r'^```')


def slug(heading):
    text = heading.strip().lower()
    text = re.sub(r'[^\w\- ]', '', text)
    return text.replace(' ', '-')


def anchors(path):
    found, fenced = set(), False
    for line in path.read_text().splitlines():
        if FENCE.match(line):
            fenced = not fenced
        elif not fenced and line.startswith('#'):
            found.add(slug(line.lstrip('#')))
    return found


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    bad = []
    for page in [root / 'README.md', *sorted((root / 'docs').glob('*.md'))]:
        for target in LINK.findall(page.read_text()):
            if re.match(r'[a-z]+:', target):
                continue  # a URL
            name, _, anchor = target.partition('#')
            linked = (page.parent / name).resolve() if name else page
            if not linked.exists():
                bad.append(f'{page.relative_to(root)}: {target}: no such file')
            elif anchor and linked.suffix == '.md' and anchor not in anchors(linked):
                bad.append(f'{page.relative_to(root)}: {target}: no such heading')
    for line in bad:
        print(line, file=sys.stderr)
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
