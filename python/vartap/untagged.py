"""INVALID and CHECKSUM_ERROR carry no tag: the one bookkeeping that puts each against a request
when that is certain, for the sampler and the asyncio device alike.

An untagged error answers one of the requests waiting when it came, and each request gets one
reply. So when a group of errors that share candidates has no more candidates left unanswered
than it has errors, each of those requests got one of them, and any errors over answer none.
When a candidate ends without any answer (it timed out), the error may have been its: the error
can no longer be put against anyone, and once its other candidates are answered it counts as
unmatched."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Hashable, Iterable, List, Set, Tuple

#: The two replies without a tag, as they come.
UNTAGGED_REPLIES = (b"INVALID\n", b"CHECKSUM_ERROR\n")


@dataclass
class _Error:
    candidates: Set[Hashable]
    message: bytes
    arrival: float
    ambiguous: bool = False  # a candidate ended without an answer


@dataclass
class Settled:
    """What :meth:`UntaggedErrors.settle` could tell: ``(request, message, arrival)`` for each
    request that got one of the errors, and how many errors answer no request."""
    assigned: List[Tuple[Hashable, bytes, float]] = field(default_factory=list)
    unmatched: int = 0


class UntaggedErrors:
    """Waiting untagged errors. Requests are any hashable keys the caller gives."""

    def __init__(self) -> None:
        self._errors: List[_Error] = []

    def __bool__(self) -> bool:
        return bool(self._errors)

    def arrived(self, message: bytes, arrival: float, waiting: Iterable[Hashable]) -> None:
        """An error came while the requests ``waiting`` were in flight."""
        self._errors.append(_Error(set(waiting), message, arrival))

    def ended(self, request: Hashable, answered: bool) -> None:
        """``request`` has its outcome: its own answer, or (``answered`` false) none at all."""
        for error in self._errors:
            if request in error.candidates:
                error.candidates.discard(request)
                if not answered:
                    error.ambiguous = True

    def settle(self) -> Settled:
        """Puts errors against requests where it is forced. Call :meth:`ended` for each request
        assigned (``answered`` true), then settle again until nothing more is assigned."""
        out = Settled()
        errors = self._errors
        group = list(range(len(errors)))
        for i in range(len(errors)):
            for j in range(i):
                if errors[i].candidates & errors[j].candidates:
                    source, target = group[i], group[j]
                    group = [target if g == source else g for g in group]
        for g in range(len(errors)):
            members = [i for i in range(len(errors)) if group[i] == g]
            if not members:
                continue
            requests: Set[Hashable] = set()
            for i in members:
                requests |= errors[i].candidates
            ambiguous = any(errors[i].ambiguous for i in members)
            if len(requests) > len(members) or (ambiguous and requests):
                continue
            messages = {errors[i].message for i in members}
            message = messages.pop() if len(messages) == 1 else b"INVALID or CHECKSUM_ERROR"
            arrival = max(errors[i].arrival for i in members)
            self._errors = [e for i, e in enumerate(errors) if i not in members]
            out.unmatched += len(members) - len(requests)
            # In the order the requests were sent, when the keys say it (the sampler's do).
            out.assigned = [(r, message, arrival) for r in sorted(requests, key=_order)]
            return out
        return out


def _order(request: Hashable) -> object:
    return request if isinstance(request, tuple) else str(request)


__all__ = ["UNTAGGED_REPLIES", "UntaggedErrors", "Settled"]
