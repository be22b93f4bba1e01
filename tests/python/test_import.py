import nimbrook._nimbrook as nb


def test_exception_type():
    assert issubclass(nb.NimBrookError, Exception)
    assert nb.NimBrookError.__qualname__ == "PyNimBrookError"
    assert nb.NimBrookError.__module__ == "_nimbrook"
