"""What a capture of the example hosts' signal must be: `tick` counts the samples, `wave` is
SHAPE[tick % 16] (examples/host/signal.cpp, examples/firmware/main.c) and, in vartap-host only,
the float `phase` is (tick % 16) / 16, so every sample of a capture is known from its first
tick."""
import csv
import io

SHAPE = [0, 38, 71, 92, 100, 92, 71, 38, 0, -38, -71, -92, -100, -92, -71, -38]


def read_capture(text):
    """(comment line, header, rows as lists of strings) of a `vartap capture` CSV."""
    lines = text.splitlines()
    assert lines and lines[0].startswith("# vartap capture "), lines[:1]
    rows = list(csv.reader(io.StringIO("\n".join(lines[1:]))))
    return lines[0], rows[0], rows[1:]


def check_rising_capture(test, text, level, pre, samples, period_ns):
    """The capture is `samples` consecutive samples of the signal, the trigger (time 0) at index
    `pre`, and the trigger sample is a rise of `wave` through `level`."""
    _, header, rows = read_capture(text)
    test.assertIn(header, (["time_s", "tick", "wave"], ["time_s", "tick", "phase", "wave"]))
    test.assertEqual(len(rows), samples)
    first = int(rows[0][1])
    for i, row in enumerate(rows):
        time_s, tick, wave = row[0], row[1], row[-1]
        test.assertEqual(int(tick), first + i, f"sample {i}: ticks follow each other")
        test.assertEqual(int(wave), SHAPE[int(tick) % 16], f"sample {i}: the signal's value")
        if len(row) == 4:
            test.assertEqual(float(row[2]), (int(tick) % 16) / 16, f"sample {i}: the phase")
        nanoseconds = (i - pre) * period_ns
        sign = "-" if nanoseconds < 0 else ""
        test.assertEqual(time_s, f"{sign}{abs(nanoseconds) // 10**9}.{abs(nanoseconds) % 10**9:09d}")
    before, at = int(rows[pre - 1][-1]), int(rows[pre][-1])
    test.assertLess(before, level, "the sample before the trigger is below the level")
    test.assertGreaterEqual(at, level, "the trigger sample is at or above it")
