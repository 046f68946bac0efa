"""Request tags: the one alphabet every request of the package takes its tags from, in the order
the C++ library uses (``vartap/tags.h``). A tag is what a reply repeats so that it is known as the
answer to its request."""
from __future__ import annotations

import string
from typing import List

#: 0-9, A-Z, a-z in that order: 62 characters, each a printable byte that needs no escaping.
TAG_CHARACTERS = (string.digits + string.ascii_uppercase + string.ascii_lowercase).encode()

#: The one-character tags, in alphabet order.
ONE_CHARACTER_TAGS: List[bytes] = [TAG_CHARACTERS[i:i + 1] for i in range(len(TAG_CHARACTERS))]


def sampler_tags(width: int = 2) -> List[bytes]:
    """Every tag of ``width`` (1 or 2) characters in order, most significant first: the tag of
    slot ``n`` is ``sampler_tags()[n]``, as the C++ sampler numbers them."""
    if width == 1:
        return list(ONE_CHARACTER_TAGS)
    return [a + b for a in ONE_CHARACTER_TAGS for b in ONE_CHARACTER_TAGS]


__all__ = ["TAG_CHARACTERS", "ONE_CHARACTER_TAGS", "sampler_tags"]
