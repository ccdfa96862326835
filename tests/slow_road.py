"""A pytest plugin that sends every exchange down the slow road: the steps
that a driver otherwise runs directly are replaced by Python methods that
call them, so each step is called through the object.  Run the peer
scenarios with it to check that they pass unchanged on both roads:

    PYTHONPATH=tests python -m pytest -p slow_road tests/test_ifm_ip.py tests/test_rest_master.py \
        tests/test_turck_master.py tests/test_turck_base.py tests/test_iq2_ip.py
"""
import velkor.base._PortdevBase as B
import velkor.base._Portdev as P

STEPS = [
    (P.IfmIpBaseDriver, ["_sendRcv", "postHttp", "getHttp", "deleteHttp", "_reqHttp"]),
    (P.IfmMasterDriver, ["read", "_getTlgValue"]),
    (P.RestIpBaseDriver, ["_sendRcv", "postHttp", "getHttp", "deleteHttp", "_reqHttp"]),
    (B.TcpMasterDriver, ["_tcpWriteRead", "_tcpWriteReadLock", "_tcpWriteReadNoLock", "_tcpWriteNoLock",
                         "_tcpReadNoLock"]),
    (P.TurckIpMasterDriver, ["_tcpWriteNoLock", "_tcpReplyLength"]),
    (P.Iq2MasterDriver, ["_iolCmd", "_iq2comm", "_iq2sendRcv", "_iq2sendRcvLock"]),
    (P.Iq2IpMasterDriver, ["_iq2sendRcvNoLock"]),
]


def through_object(orig):
    def step(self, *args, **kwargs):
        return orig(self, *args, **kwargs)
    return step


def pytest_configure(config):
    for cls, names in STEPS:
        for name in names:
            setattr(cls, name, through_object(getattr(cls, name)))
