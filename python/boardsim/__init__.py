"""boardsim: the simulated supervisor board (board-sim) for Python tests.

    from boardsim import Board
    with Board.start(virtual=True) as board:
        board.run(2)
        board.serial.send_line("GetSwVer")
        board.serial.expect(r"SwVer KV8462")

The pytest plugin (boardsim.pytest_plugin, registered as an entry point)
gives each test a fresh board as the `board` fixture.
"""

from .board import Board, Device, Host, Serial, default_board_sim, default_preload
from .control import BoardError, BoardTimeout, ControlLink, LinkLost

__all__ = ["Board", "BoardError", "BoardTimeout", "ControlLink", "Device", "Host", "LinkLost", "Serial",
           "default_board_sim", "default_preload"]
__version__ = "1.27"
