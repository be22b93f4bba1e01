"""Arguments that run Python code while the module converts them."""


class Hook:
    """An argument whose conversion runs `action`: as an integer through
    __index__, as a sequence through iteration."""

    def __init__(self, action, value=1):
        self.action, self.value = action, value

    def __index__(self):
        self.action()
        return self.value

    def __len__(self):
        return 0

    def __getitem__(self, i):
        raise IndexError

    def __iter__(self):
        self.action()
        return iter([])
