"""Exceptions and warnings of the celpkit package."""


class IllegalCodewordError(ValueError):
    """A value outside 0..1023 where a codeword is expected.

    ``position`` is its index (from 0) in the array given to the call, which
    is also the number of codewords before it; ``value`` is the value itself.
    A stream object that raises this has not changed.
    """

    def __init__(self, position, value):
        self.position = int(position)
        self.value = int(value)
        super().__init__(f"illegal codeword {self.value} at position {self.position} "
                         "(codewords are 0..1023)")

    def __reduce__(self):
        return (type(self), (self.position, self.value))


class AudioFileError(ValueError):
    """A file that exists but cannot be read as audio (not audio, truncated,
    empty, an unsupported encoding). The message names the file and the cause."""


class ClippingWarning(UserWarning):
    """Samples were clipped on the way to 16 bits (float input beyond [-1, 1),
    or resampling overshoot near full scale)."""
