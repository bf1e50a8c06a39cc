"""The one error type of file reading and writing."""


class ImageFileError(ValueError):
    """A file that cannot be read or written as asked.

    The message starts with the file's path, then names the field or part of
    the file that is wrong and what was found, so that a command line can print
    it as it is.
    """

    def __init__(self, path, message):
        self.path = str(path)
        super().__init__(f"{self.path}: {message}")
