"""The one check every error table uses on a raised exception."""


def check_error(info, exc, text, whole=False):
    """The exception is exactly `exc`; a text with a space (or any ValueError text) is
    found in the message, or is the whole message when `whole`; a one-word text (an
    argument name) starts it."""
    assert type(info.value) is exc
    message = str(info.value)
    if " " in text and whole:
        assert message == text
    elif " " in text or exc is ValueError:
        assert text in message
    else:
        assert message.startswith(text)
