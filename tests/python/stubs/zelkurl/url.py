"""Stand-in `zelkurl.url.Url`: keeps the text it was built from and records every build."""


class Url:
    built: list = []  # texts of every Url made, in order

    def __init__(self, text):
        if "refuse" in text:
            raise ValueError(f"refused: {text}")
        Url.built.append(text)
        self.text = text

    def __str__(self):
        return self.text

    def __repr__(self):
        return f"Url({self.text!r})"
